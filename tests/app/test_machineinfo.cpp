// Machine facts from a prepared system tree, and the report built from them.
#include "app/MachineInfo.h"

#include <platform/machinefacts.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Checks how machine facts are read from a system tree and how the machine report is built from
// them. The first tests write a miniature /etc, /proc, /sys and /usr/share under a temporary
// directory and pass its path to readMachineFacts, so results don't depend on the host. The middle
// ones call the text, kernel number and id helpers directly with fixed input. The report tests
// fill MachineFacts by hand, turn them into JSON and check both the parsed values and the raw
// text, where key order is visible. The last test uses the real machine and can therefore check
// only the shape of the output.
class TestMachineInfo : public QObject {
    Q_OBJECT

private slots:
    void factsFromTree();
    void emptyTreeGivesEmptyFacts();
    void memoryText_data();
    void memoryText();
    void kernelNumbers();
    void machineIdIsDerived();
    void reportFieldsAndOrder_data();
    void reportFieldsAndOrder();
    void realMachine();

private:
    // The path is appended to root as it stands, so it must begin with a slash. A failed QVERIFY
    // here returns from this helper only: the test is marked failed, but the caller runs on. The
    // file is closed on return, so its content is there for the reader.
    static void put(const QString &root, const QString &path, const QByteArray &content)
    {
        QVERIFY(QDir().mkpath(QFileInfo(root + path).path()));
        QFile f(root + path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
};

void TestMachineInfo::factsFromTree()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    put(root, "/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    // The %s has to come through literally, which would break if the name were ever used as a
    // format string.
    put(root, "/sys/class/dmi/id/product_name", "ThinkPad T14 %s Gen 3\n");
    put(root, "/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    // Two processors with different model names: the first one is the name expected below.
    put(root, "/proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i5-1135G7 @ 2.40GHz\n\nprocessor\t: 1\nmodel name\t: other\n");
    put(root, "/proc/meminfo", "MemTotal:       16318480 kB\nMemFree:         1000 kB\n");
    // Besides vendor and device lines, the list has a comment, a subsystem line with two tabs and
    // a class line starting with C, none of which may be taken for a device name.
    put(root, "/usr/share/misc/pci.ids",
        "# comment\n8086  Intel Corporation\n\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n\t\t17aa 22d8  subsystem\n"
        "\t9a60  Other\n10de  NVIDIA Corporation\n\t1f9d  TU117M [GeForce MX450]\nC 03  Display controller\n");
    // A display adapter, a second one unknown to the id list, and a network card.
    put(root, "/sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
    put(root, "/sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
    put(root, "/sys/bus/pci/devices/0000:00:02.0/device", "0x9a49\n");
    // Class 0x030200 differs from 0x030000 after the leading 03, yet this device is expected among
    // the adapters too.
    put(root, "/sys/bus/pci/devices/0000:01:00.0/class", "0x030200\n");
    put(root, "/sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
    put(root, "/sys/bus/pci/devices/0000:01:00.0/device", "0x1f9d\n");
    // Vendor 1234 is not in pci.ids, so the adapter is reported by its numbers, without the 0x, as
    // PCI 1234:1111.
    put(root, "/sys/bus/pci/devices/0000:02:00.0/class", "0x030000\n");
    put(root, "/sys/bus/pci/devices/0000:02:00.0/vendor", "0x1234\n");
    put(root, "/sys/bus/pci/devices/0000:02:00.0/device", "0x1111\n");
    // The id list does name 8086:9a60, so its absence from the result shows that the class
    // excluded it, not a failed lookup.
    put(root, "/sys/bus/pci/devices/0000:03:00.0/class", "0x020000\n");
    put(root, "/sys/bus/pci/devices/0000:03:00.0/vendor", "0x8086\n");
    put(root, "/sys/bus/pci/devices/0000:03:00.0/device", "0x9a60\n");

    const zenta::MachineFacts facts = zenta::readMachineFacts(root.toStdString());
    QCOMPARE(QString::fromStdString(facts.machineId), QString("3d1219c7c4c5404aaa1f6d2a48adfda4"));
    QCOMPARE(QString::fromStdString(facts.productName), QString("ThinkPad T14 %s Gen 3"));
    QCOMPARE(QString::fromStdString(facts.cpuName), QString("Intel(R) Core(TM) i5-1135G7 @ 2.40GHz"));
    QVERIFY(facts.memoryKnown);
    // 16318480 kB / 1048576 is about 15.56 GiB, and the fraction is dropped rather than rounded up
    // to 16.
    QCOMPARE(memorySizeText(facts.memoryKnown, facts.memoryBytes), QString("15GB"));
    // Only the first nine characters are compared, because the prepared tree does not settle the
    // 32bit or 64bit that follows.
    QCOMPARE(osVersionString(facts).left(9), QString("6.1 0.18 "));
    QStringList adapters;
    for (const auto &a : facts.videoAdapters)
        adapters << QString::fromStdString(a);
    QCOMPARE(adapters, QStringList({"Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]",
                                    "NVIDIA Corporation TU117M [GeForce MX450]", "PCI 1234:1111"}));
}

void TestMachineInfo::emptyTreeGivesEmptyFacts()
{
    QTemporaryDir dir;
    const zenta::MachineFacts facts = zenta::readMachineFacts(dir.path().toStdString());
    QVERIFY(facts.machineId.empty());
    QVERIFY(facts.productName.empty());
    QVERIFY(facts.cpuName.empty());
    QVERIFY(!facts.memoryKnown);
    QVERIFY(facts.videoAdapters.empty());
    QCOMPARE(appSpecificMachineId(facts.machineId), QString());
    // Unknown memory gives an empty text, unlike a known size of zero, which gives 0GB in
    // memoryText.
    QCOMPARE(memorySizeText(facts.memoryKnown, facts.memoryBytes), QString());
}

void TestMachineInfo::memoryText_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("two 8 GiB modules") << (quint64(16) << 30) << "16GB";
    QTest::newRow("15.9 GiB") << quint64(15.9 * (1 << 30)) << "15GB";
    QTest::newRow("none") << quint64(0) << "0GB";
}

void TestMachineInfo::memoryText()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(memorySizeText(true, bytes), text);
}

void TestMachineInfo::kernelNumbers()
{
    unsigned n[4];
    // Each run of digits gives one number whatever stands between them, so the letters in -fc-v
    // are skipped and 1607 becomes the fourth.
    zenta::kernelVersionNumbers("6.18.44-fc-v1607", n);
    QCOMPARE(QList<unsigned>({n[0], n[1], n[2], n[3]}), QList<unsigned>({6, 18, 44, 1607}));
    zenta::kernelVersionNumbers("5.10", n);
    QCOMPARE(QList<unsigned>({n[0], n[1], n[2], n[3]}), QList<unsigned>({5, 10, 0, 0}));
    // The array still holds 5 from the call before, so a zero here proves that empty input
    // overwrites it.
    zenta::kernelVersionNumbers("", n);
    QCOMPARE(n[0], 0u);
}

void TestMachineInfo::machineIdIsDerived()
{
    const std::string raw = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    const QString id = appSpecificMachineId(raw);
    // The form is that of a random (version 4) UUID in upper case: the third group starts with 4,
    // the fourth with 8, 9, A or B.
    QVERIFY2(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$").match(id).hasMatch(),
             qPrintable(id));
    QCOMPARE(appSpecificMachineId(raw), id); // stable
    QVERIFY(!id.contains("3D1219C7", Qt::CaseInsensitive)); // the machine id itself is not sent
    // Changing a single digit of the raw id must change the result, or two machines could share
    // one.
    QVERIFY(appSpecificMachineId("4d1219c7c4c5404aaa1f6d2a48adfda4") != id);
    QCOMPARE(appSpecificMachineId("not-an-id"), QString());
}

void TestMachineInfo::reportFieldsAndOrder_data()
{
    QTest::addColumn<int>("jid");
    QTest::addColumn<int>("uid");
    QTest::addColumn<QString>("streamId");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("jidText");
    QTest::addColumn<QString>("uidText");
    // Only zero counts as unknown: the next row's -1 is sent as a number in text. The type follows
    // the stream id, "1" when it is empty and "2" when it is set.
    QTest::newRow("sign-in, nothing known") << 0 << 0 << "" << "1" << "Unknown" << "Unknown";
    QTest::newRow("sign-in, no user yet") << 17 << -1 << "" << "1" << "17" << "-1";
    QTest::newRow("stream start") << 17 << 42 << "s-1" << "2" << "17" << "42";
}

void TestMachineInfo::reportFieldsAndOrder()
{
    QFETCH(int, jid);
    QFETCH(int, uid);
    QFETCH(QString, streamId);
    QFETCH(QString, type);
    QFETCH(QString, jidText);
    QFETCH(QString, uidText);

    zenta::MachineFacts facts;
    facts.machineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    // The quotes must be escaped in the JSON and the percent sign left alone for the name to
    // survive the round trip.
    facts.productName = "Model \"7\" 100%";
    facts.kernelRelease = "6.1.0-18-amd64";
    facts.is64Bit = true;
    facts.cpuName = "CPU";
    facts.memoryKnown = true;
    facts.memoryBytes = quint64(8) << 30;
    facts.videoAdapters = {"GPU A", "GPU B"};
    MachineReportFields fields;
    fields.jid = jid;
    fields.uid = uid;
    fields.streamId = streamId;
    fields.appVersion = "2.0.8";
    fields.lastOpenTime = "2024-03-01 18:05:09";

    const QByteArray json = machineReportJson(fields, facts);
    QJsonParseError error;
    const QJsonObject report = QJsonDocument::fromJson(json, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(report.value("type").toString(), type);
    // The ids must be JSON strings, since toString() on a JSON number would give an empty text and
    // fail here.
    QCOMPARE(report.value("jid").toString(), jidText);
    QCOMPARE(report.value("uid").toString(), uidText);
    QCOMPARE(report.value("machine_id").toString(), appSpecificMachineId(facts.machineId));
    QCOMPARE(report.value("machine_model").toString(), QString("Model \"7\" 100%"));
    QCOMPARE(report.value("os_version").toString(), QString("6.1 0.18 64bit"));
    QCOMPARE(report.value("app_version").toString(), QString("2.0.8"));
    QCOMPARE(report.value("stream_id").toString(), streamId);
    const QJsonObject info = report.value("machine_info").toObject();
    QCOMPARE(info.value("cpu").toString(), QString("CPU"));
    QCOMPARE(info.value("gpu").toArray(), QJsonArray({"GPU A", "GPU B"}));
    QCOMPARE(info.value("mem").toString(), QString("8GB"));
    QCOMPARE(report.value("last_open_time").toString(), QString("2024-03-01 18:05:09"));
    // The last stream time was never set above, but its key must be present all the same.
    QVERIFY(report.contains("last_stream_time"));
    QCOMPARE(report.size(), 11);

    // Keys in the documented order, indented.
    QStringList order;
    // Order is read from the raw text because QJsonObject sorts its keys. Exactly four spaces
    // before the quote select the top level; cpu, gpu and mem sit deeper at eight and are passed
    // over.
    auto keys = QRegularExpression("^ {4}\"([a-z_]+)\":", QRegularExpression::MultilineOption).globalMatch(json);
    while (keys.hasNext())
        order << keys.next().captured(1);
    QCOMPARE(order, QStringList({"type", "jid", "uid", "machine_id", "machine_model", "os_version", "app_version",
                                 "stream_id", "machine_info", "last_open_time", "last_stream_time"}));
    QVERIFY(json.contains("\n        \"cpu\": \"CPU\",\n        \"gpu\": [\n            \"GPU A\","));
}

// Calling readMachineFacts without a root reads the running system, so no exact values can be
// expected.
void TestMachineInfo::realMachine()
{
    // Whatever this machine offers must give a well-formed report.
    const zenta::MachineFacts facts = zenta::readMachineFacts();
    QVERIFY(QRegularExpression("^\\d+\\.\\d+ \\d+\\.\\d+ (32|64)bit$").match(osVersionString(facts)).hasMatch());
    QVERIFY(!QJsonDocument::fromJson(machineReportJson(MachineReportFields(), facts)).isNull());
}

// The guiless main creates a QCoreApplication, so this test runs without a display.
QTEST_GUILESS_MAIN(TestMachineInfo)
#include "test_machineinfo.moc"
