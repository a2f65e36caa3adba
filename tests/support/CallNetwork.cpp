/*
 * Moves the calling process into a network namespace of its own and steers the traffic there, by
 * running the ip tool and writing files under /proc. enterPrivateNetwork has to succeed before
 * blockMedia is called, because the rules name addresses that it puts on the veth pair. Steps are
 * chained so that the first failure ends the sequence with its reason in `error`, which has to be
 * a valid pointer.
 */
#include "CallNetwork.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace callnet {

namespace {

bool run(const QStringList &args, QString *error)
{
    // A missing ip tool ends here too: waitForFinished returns false when the process never
    // started.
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

bool writeFile(const char *path, const QByteArray &text, QString *error)
{
    // The kernel takes an ID map in a single write, so the text goes out in one call and a short
    // count is a failure.
    const int fd = ::open(path, O_WRONLY);
    const bool ok = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    if (!ok)
        *error = QString("cannot write %1: %2").arg(path, strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Without root: a user namespace in which this process is root, owning the
// new network namespace (what `unshare --user --map-root-user --net` does).
bool enterUserNamespace(QString *error)
{
    // Read before unshare: with no map written yet, the new namespace would report the overflow ID
    // instead of the real one.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *error = QString("not root, and the kernel refuses a user namespace: %1").arg(strerror(errno));
        return false;
    }
    // Without privileges outside, the kernel accepts gid_map only after setgroups is denied, hence
    // the order. A map reads inside ID, outside ID, length: "0 1000 1" makes user 1000 root
    // inside.
    return writeFile("/proc/self/setgroups", "deny", error) &&
           writeFile("/proc/self/uid_map", QByteArray("0 ") + QByteArray::number(uid) + " 1", error) &&
           writeFile("/proc/self/gid_map", QByteArray("0 ") + QByteArray::number(gid) + " 1", error);
}

} // namespace

bool enterPrivateNetwork(QString *error)
{
    if (geteuid() != 0) {
        if (!enterUserNamespace(error))
            return false;
    } else if (unshare(CLONE_NEWNET) != 0) {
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
    // 127.x addresses are normally neither routed over a device nor accepted from one; these
    // settings allow both. For rp_filter the kernel takes the higher of "all" and the device's
    // value, so both have to be 0.
    for (const char *dev : {"all", "default", "lo", "zc0", "zc1"}) {
        if (!sysctl(QString(dev) + "/route_localnet", "1", error) ||
            !sysctl(QString(dev) + "/accept_local", "1", error) || !sysctl(QString(dev) + "/rp_filter", "0", error))
            return false;
    }
    return run({"route", "add", QString(kPeerAddress) + "/32", "dev", "zc0"}, error) &&
           run({"route", "add", QString(kServerAddress) + "/32", "dev", "zc1"}, error);
}

bool blockMedia(bool block, QString *error)
{
    // Local addresses are looked up first; the rules go before that lookup.
    static bool moved = false;
    // The copy at 100 is added before the rule at 0 goes, so local lookup is there throughout.
    // Rules 10 and 11 below then come ahead of it.
    if (!moved) {
        if (!run({"rule", "add", "pref", "100", "lookup", "local"}, error) ||
            !run({"rule", "del", "pref", "0", "lookup", "local"}, error))
            return false;
        moved = true;
    }
    // Deleting needs the same rule to be present, so unblocking without an earlier block returns
    // false.
    const QString verb = block ? "add" : "del";
    return run({"rule", verb, "pref", "10", "from", kPeerAddress, "to", kServerAddress, "ipproto", "udp", "blackhole"},
               error) &&
           run({"rule", verb, "pref", "11", "from", kServerAddress, "to", kPeerAddress, "ipproto", "udp", "blackhole"},
               error);
}

} // namespace callnet
