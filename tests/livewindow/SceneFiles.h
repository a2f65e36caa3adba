#pragma once

// "scenes.json" fixtures shared by the collection and class-window tests.
// Kept out of the test sources: moc misreads raw strings with unbalanced
// braces.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace scenefiles {

// A scene entry in libobs's saved form whose items name the given sources.
inline QJsonObject sceneEntry(const QString &name, const QStringList &items)
{
    QJsonArray list;
    int id = 1;
    for (const QString &item : items)
        list.append(QJsonObject{{"name", item}, {"id", id++}, {"visible", true}});
    return QJsonObject{{"id", "scene"}, {"name", name}, {"settings", QJsonObject{{"items", list}}}};
}

inline QByteArray collection(const QJsonArray &sources, const QJsonArray &order = {}, const QString &current = {})
{
    QJsonObject root{{"sources", sources}};
    if (!order.isEmpty())
        root["scene_order"] = order;
    if (!current.isEmpty())
        root["current_scene"] = current;
    return QJsonDocument(root).toJson();
}

// A source of a kind that no module here provides, with values that a
// round trip through libobs's data would change (arrays of numbers, an
// integer beyond double precision, escapes).
inline QByteArray unavailableEntry(const char *name)
{
    return QByteArray("{\"id\":\"zenta_missing_kind\",\"name\":\"") + name +
           "\",\"settings\":{\"a\":[1,2,3],\"big\":9007199254740993,"
           "\"nested\":{\"x\":[{\"y\":null}],\"f\":0.1},\"s\":\"\\u5f15\\\"\\\\\"},\"mixers\":255}";
}

// Damaged files, each by name.
inline QList<QPair<QByteArray, QByteArray>> damagedFiles()
{
    QByteArray random(4096, '\0');
    quint32 seed = 12345;
    for (char &c : random) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return {
        {"truncated", "{\"sources\": [ {\"id\": \"sce"},
        {"invalid UTF-8", "{\"sources\":[{\"id\":\"scene\",\"name\":\"\xff\xfe\"}]}"},
        {"random bytes", random},
        {"nested 100000", QByteArray(100000, '[') + QByteArray(100000, ']')},
        {"nested in sources", QByteArray("{\"sources\":") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}"},
        {"NUL inside", QByteArray("{\"sources\":[{\"id\":\"scene\",\"name\":\"a\"}]}\0xx", 42)},
        {"empty", QByteArray()},
        {"array", "[]"},
        {"no scene", "{}"},
        {"sources not an array", "{\"sources\":5,\"current_scene\":\"x\"}"},
    };
}

} // namespace scenefiles
