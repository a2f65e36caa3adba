/*
 * Recognises the class window's own sources by stored name, or by settings for older documents,
 * and turns those names into the interface's language for display. The functions keep no state.
 */
#include "SourceRoles.h"

#include "app/Paths.h"

#include <obs.hpp>

#include <cstring>

namespace sourceroles {

namespace {

QString nameOf(obs_source_t *source)
{
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
}

QString text(const char *key)
{
    return QString::fromStdString(localeText(key));
}

} // namespace

bool isDocument(obs_source_t *source)
{
    if (!source)
        return false;
    if (nameOf(source).contains(QString::fromUtf8(documentName)))
        return true;
    // One named in another language before names were fixed.
    if (std::strcmp(obs_source_get_unversioned_id(source), "image_source") != 0)
        return false;
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    // The presence of the list is what counts; an empty one still marks a document.
    OBSDataArrayAutoRelease documents = obs_data_get_array(settings, "ppts");
    return documents != nullptr;
}

bool isWhiteboard(const QString &name)
{
    return name.contains(QString::fromUtf8(whiteboardName));
}

bool isStudent(const QString &name)
{
    return name.contains(QString::fromUtf8(studentName));
}

QString shownName(obs_source_t *source)
{
    QString name = nameOf(source);
    const QString document = QString::fromUtf8(documentName);
    // Only the leading document name is translated and the rest is kept, so a trailing " 2" stays.
    // The other two names have to match as a whole.
    if (name.startsWith(document) && isDocument(source))
        return text("SideBar.PPT") + name.mid(document.size());
    if (name == QString::fromUtf8(whiteboardName))
        return text("Source.Whiteboard");
    if (name == QString::fromUtf8(studentName))
        return text("Source.StudentPicture");
    return name;
}

} // namespace sourceroles
