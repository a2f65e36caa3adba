#include "CallNetwork.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <sched.h>
#include <unistd.h>

namespace callnet {

namespace {

bool run(const QStringList &args, QString *error)
{
    QProcess ip;
    ip.start("ip", args);
    if (!ip.waitForFinished(5000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0) {
        *error = QString("ip %1: %2").arg(args.join(' '), QString::fromUtf8(ip.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

bool sysctl(const QString &key, const char *value, QString *error)
{
    QFile file("/proc/sys/net/ipv4/conf/" + key);
    if (!file.open(QIODevice::WriteOnly) || file.write(value) < 0) {
        *error = "cannot set " + file.fileName();
        return false;
    }
    return true;
}

} // namespace

bool enterPrivateNetwork(QString *error)
{
    if (geteuid() != 0) {
        *error = "a private network needs root";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *error = QString("unshare(CLONE_NEWNET): %1").arg(strerror(errno));
        return false;
    }
    const QList<QStringList> steps{
        {"link", "set", "lo", "up"},
        {"link", "add", "zc0", "type", "veth", "peer", "name", "zc1"},
        {"addr", "add", QString(kServerAddress) + "/32", "dev", "zc0"},
        {"addr", "add", QString(kPeerAddress) + "/32", "dev", "zc1"},
        {"link", "set", "zc0", "up"},
        {"link", "set", "zc1", "up"},
    };
    for (const QStringList &step : steps)
        if (!run(step, error))
            return false;
    for (const char *dev : {"all", "default", "lo", "zc0", "zc1"}) {
        if (!sysctl(QString(dev) + "/route_localnet", "1", error) ||
            !sysctl(QString(dev) + "/accept_local", "1", error) || !sysctl(QString(dev) + "/rp_filter", "0", error))
            return false;
    }
    return run({"route", "add", QString(kPeerAddress) + "/32", "dev", "zc0"}, error) &&
           run({"route", "add", QString(kServerAddress) + "/32", "dev", "zc1"}, error);
}

} // namespace callnet
