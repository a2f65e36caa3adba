#pragma once

// The update service's answers as vexa and updora both read them: one
// reading, so that the two programs never take one answer two ways.

#include "semver/semver.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

namespace updateinfo {

// The answer to `request` ("pcClient/updateInfo") as a JSON object. An answer
// that is not valid UTF-8, not JSON or not an object is the service's fault:
// false, with `error` saying so.
bool readObject(const QByteArray &body, const std::string &request, QJsonObject &object, std::string &error);

// What "pcClient/updateInfo" announces: its latestVersion must be a version
// text (nothing is made up for one that is missing or is none), its
// latestDescription, when it is a text, is the release note.
struct Announcement {
    semver::version latest;
    QString description;
};
bool readAnnouncement(const QByteArray &body, Announcement &announcement, std::string &error);

// A JSON value as the answer wrote it, for messages.
std::string jsonText(const QJsonValue &value);

} // namespace updateinfo
