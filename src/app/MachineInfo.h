#pragma once

#include <platform/machinefacts.h>

#include <QByteArray>
#include <QString>

// "%1.%2 %3.%4 %5bit": the first four numbers of the kernel release and the
// machine's word size.
QString osVersionString();
QString osVersionString(const zenta::MachineFacts &facts);

// A stable id of this machine for this application: the machine id is never
// sent itself, only an HMAC-SHA256 keyed with it over an id of our own, in the
// form of a UUID. Empty when the machine id is not 32 hex digits.
QString appSpecificMachineId(const std::string &machineId);

// "%1GB": the memory in whole gibibytes, rounded down; empty when unknown.
QString memorySizeText(bool known, quint64 bytes);

struct MachineReportFields {
    int jid = 0;
    int uid = 0;
    QString streamId;
    QString appVersion;
    QString lastOpenTime;
    QString lastStreamTime;
};

// The report as indented JSON, keys in the order the service documents them.
QByteArray machineReportJson(const MachineReportFields &fields, const zenta::MachineFacts &facts);
