/*
 * Collects facts about the computer and the running program, writes them as an indented JSON
 * report and posts it to the service. reportMachineInfo gathers the values and hands them to
 * machineReportJson, which drives OrderedJson key by key, so the order of those calls is the order
 * in the text. The small text helpers turn a missing id, machine id or memory size into a
 * placeholder or an empty string, so the keys are the same in every report. A standard exception
 * on the way ends in the log, not at the caller.
 */
#include "MachineInfo.h"

#include "Http.h"
#include "Settings.h"
#include "UpdateCheck.h"
#include "ZentaApp.h"

#include <util/base.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QMutexLocker>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace {

// Fixed id of this application for deriving its machine id.
const QByteArray applicationId = QByteArray::fromHex("6b2f0e4c9a1d47c3b85e2a7f10d93c64");

QByteArray jsonString(const QString &text)
{
    // QJsonDocument takes only an array or object at the top, so the text is wrapped in a
    // one-element array; cutting the first and last byte of ["a"] leaves "a", quoted and escaped.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// A small writer that keeps the key order (QJsonObject sorts its keys).
class OrderedJson {
public:
    void begin() { open('{'); }
    void end() { close('}'); }
    void key(const char *name)
    {
        separator();
        out_ += jsonString(QString::fromLatin1(name)) + ": ";
        afterKey_ = true;
    }
    void string(const QString &value)
    {
        separator();
        out_ += jsonString(value);
    }
    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    QByteArray text() const { return out_ + '\n'; }

private:
    // Runs before each key, value and opening bracket. Right after a key it only clears the flag,
    // which keeps the value on the key's line.
    void separator()
    {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_)
            out_ += ',';
        // At depth 0 nothing is written, so the text starts with the bracket itself.
        if (depth_ > 0) {
            out_ += '\n';
            out_ += QByteArray(depth_ * 4, ' ');
        }
        first_ = false;
    }
    void open(char bracket)
    {
        separator();
        out_ += bracket;
        ++depth_;
        first_ = true;
    }
    void close(char bracket)
    {
        // Lowered before indenting, so the bracket lines up with the line that opened it. With
        // nothing inside, first_ is still true and the result is a plain "[]".
        --depth_;
        if (!first_) {
            out_ += '\n';
            out_ += QByteArray(depth_ * 4, ' ');
        }
        out_ += bracket;
        // The closed container is itself an item of its parent, so the next sibling gets a comma.
        first_ = false;
    }

    QByteArray out_;
    int depth_ = 0;
    bool first_ = true;
    bool afterKey_ = false;
};

QString idText(int id)
{
    // 0 is the default in MachineReportFields and stands for no id.
    return id == 0 ? QStringLiteral("Unknown") : QString::number(id);
}

} // namespace

QString osVersionString(const zenta::MachineFacts &facts)
{
    unsigned numbers[4];
    zenta::kernelVersionNumbers(facts.kernelRelease, numbers);
    return QStringLiteral("%1.%2 %3.%4 %5bit")
        .arg(numbers[0])
        .arg(numbers[1])
        .arg(numbers[2])
        .arg(numbers[3])
        .arg(facts.is64Bit ? QStringLiteral("64") : QStringLiteral("32"));
}

QString osVersionString()
{
    return osVersionString(zenta::readMachineFacts());
}

QString appSpecificMachineId(const std::string &machineId)
{
    const QByteArray hex = QByteArray::fromStdString(machineId).trimmed();
    // The cast matters: isxdigit is undefined for negative char values.
    if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(uchar(c)); }))
        return QString();
    QByteArray id =
        QMessageAuthenticationCode::hash(applicationId, QByteArray::fromHex(hex), QCryptographicHash::Sha256).left(16);
    // Fixes the UUID's marker bits and keeps the rest of the hash: byte 6 of 0xA7 becomes 0x47,
    // byte 8 of 0xFF becomes 0xBF.
    id[6] = char((uchar(id[6]) & 0x0f) | 0x40); // version 4
    id[8] = char((uchar(id[8]) & 0x3f) | 0x80); // RFC 4122 variant
    const QString h = QString::fromLatin1(id.toHex()).toUpper();
    return QStringLiteral("%1-%2-%3-%4-%5").arg(h.mid(0, 8), h.mid(8, 4), h.mid(12, 4), h.mid(16, 4), h.mid(20, 12));
}

QString memorySizeText(bool known, quint64 bytes)
{
    // The shift drops the remainder: 16500000000 bytes give "15GB".
    return known ? QStringLiteral("%1GB").arg(bytes >> 30) : QString();
}

QByteArray machineReportJson(const MachineReportFields &fields, const zenta::MachineFacts &facts)
{
    OrderedJson json;
    json.begin();
    json.key("type");
    json.string(fields.streamId.isEmpty() ? QStringLiteral("1") : QStringLiteral("2"));
    json.key("jid");
    json.string(idText(fields.jid));
    json.key("uid");
    json.string(idText(fields.uid));
    json.key("machine_id");
    json.string(appSpecificMachineId(facts.machineId));
    json.key("machine_model");
    json.string(QString::fromStdString(facts.productName));
    json.key("os_version");
    json.string(osVersionString(facts));
    json.key("app_version");
    json.string(fields.appVersion);
    json.key("stream_id");
    json.string(fields.streamId);
    json.key("machine_info");
    json.beginObject();
    json.key("cpu");
    json.string(QString::fromStdString(facts.cpuName));
    json.key("gpu");
    json.beginArray();
    for (const std::string &adapter : facts.videoAdapters)
        json.string(QString::fromStdString(adapter));
    json.endArray();
    json.key("mem");
    json.string(memorySizeText(facts.memoryKnown, facts.memoryBytes));
    json.endObject();
    json.key("last_open_time");
    json.string(fields.lastOpenTime);
    json.key("last_stream_time");
    json.string(fields.lastStreamTime);
    json.end();
    return json.text();
}

void ZentaApp::reportMachineInfo(int jid, int uid, const QString &streamId, const RequestAbort *abort)
{
    try {
        MachineReportFields fields;
        fields.jid = jid;
        fields.uid = uid;
        fields.streamId = streamId;
        const zenta::MachineFacts facts = zenta::readMachineFacts();
        fields.appVersion = QString::fromStdString(ownProductVersion().to_string());
        {
            // Held just for the two copies and released before the report is built and posted.
            QMutexLocker locker(&timesMutex);
            fields.lastOpenTime = lastOpenTime;
            fields.lastStreamTime = lastStreamTime;
        }
        const QByteArray report = machineReportJson(fields, facts);
        // Passed as an argument, so a percent sign in the report is not read as a format.
        blog(LOG_INFO, "%s", report.constData());
        httpPost(QUrl(apiBaseUrl() + QStringLiteral("log/update"), QUrl::TolerantMode), report, "application/json",
                 abort);
    } catch (const std::exception &error) {
        blog(LOG_INFO, "%s", error.what());
    }
}
