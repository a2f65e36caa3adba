#pragma once

#include "FrameGrabber.h"
#include "LibobsLog.h"
#include "ObsTestEnv.h"

#include <QtTest>

#include <obs.h>
#include <util/base.h>

#include <QString>
#include <QStringList>

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>

// Small helpers shared by the capture tests: one scene on output channel 0.
struct TestScene {
    obs_scene_t *scene = nullptr;

    TestScene() : scene(obs_scene_create("capture test scene")) { obs_set_output_source(0, obs_scene_get_source(scene)); }
    ~TestScene()
    {
        obs_set_output_source(0, nullptr);
        obs_scene_release(scene);
    }
    obs_sceneitem_t *add(obs_source_t *source) { return obs_scene_add(scene, source); }
};

inline bool typeExists(const char *id)
{
    const char *t = nullptr;
    for (size_t i = 0; obs_enum_input_types(i, &t); ++i)
        if (QString(t) == id)
            return true;
    for (size_t i = 0; obs_enum_filter_types(i, &t); ++i)
        if (QString(t) == id)
            return true;
    return false;
}

// libobs on a canvas of the given size, with the source types a test needs,
// and a grabber of the frames it renders. Call it last in initTestCase: a
// failed check ends only this helper.
inline void startObsWithGrabber(std::unique_ptr<ObsTestEnv> &env, std::unique_ptr<FrameGrabber> &grabber, int width,
                                int height, std::initializer_list<const char *> types)
{
    ObsTestEnv::Video video;
    video.width = width;
    video.height = height;
    env = std::make_unique<ObsTestEnv>(video);
    QVERIFY2(env->ok(), qPrintable(env->error()));
    for (const char *type : types)
        QVERIFY2(typeExists(type), type);
    grabber = std::make_unique<FrameGrabber>();
}

// The list items of a property as (name, value text) pairs.
inline QList<QPair<QString, QString>> listItems(obs_properties_t *props, const char *name)
{
    QList<QPair<QString, QString>> items;
    obs_property_t *p = obs_properties_get(props, name);
    if (!p)
        return items;
    const size_t n = obs_property_list_item_count(p);
    for (size_t i = 0; i < n; ++i) {
        QString value;
        switch (obs_property_list_format(p)) {
        case OBS_COMBO_FORMAT_INT:
            value = QString::number(obs_property_list_item_int(p, i));
            break;
        case OBS_COMBO_FORMAT_STRING:
            value = QString::fromUtf8(obs_property_list_item_string(p, i));
            break;
        default:
            break;
        }
        items.append({QString::fromUtf8(obs_property_list_item_name(p, i)), value});
    }
    return items;
}
