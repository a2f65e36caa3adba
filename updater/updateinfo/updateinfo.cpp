#include "updateinfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace updateinfo {

bool readObject(const QByteArray &body, const std::string &request, QJsonObject &object, std::string &error)
{
    // Qt's parser refuses a text that is not valid UTF-8; the body is handed
    // to it as it came (decoding it first would put replacement characters
    // in place of what is wrong).
    QJsonParseError parsed{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        error = "The answer of the update service to \"" + request + "\" is not a JSON object";
        return false;
    }
    object = document.object();
    return true;
}

bool readAnnouncement(const QByteArray &body, Announcement &announcement, std::string &error)
{
    QJsonObject answer;
    if (!readObject(body, "pcClient/updateInfo", answer, error))
        return false;
    const QJsonValue latest = answer.value(QLatin1String("latestVersion"));
    if (!latest.isString() || !announcement.latest.try_parse(latest.toString().toStdString())) {
        error = latest.isUndefined() ? std::string("The answer of the update service names no latestVersion")
                                     : "Invalid latestVersion " + jsonText(latest) + " in the answer of the update service";
        return false;
    }
    announcement.description = answer.value(QLatin1String("latestDescription")).toString();
    return true;
}

std::string jsonText(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

} // namespace updateinfo
