// updora as a process: its command line, and whole update chains against the
// local platform.

#include <QtTest>

#include <QProcess>

class TestUpdoraProcess : public QObject {
    Q_OBJECT

private slots:
    void refusesInvalidOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("check with update") << QStringList{"--check", "--update"};
        QTest::newRow("update with check, silent") << QStringList{"--update", "--silent", "--check"};
        QTest::newRow("unknown") << QStringList{"--force"};
        QTest::newRow("unknown after valid") << QStringList{"--update", "x"};
        QTest::newRow("case differs") << QStringList{"--Update"};
        QTest::newRow("single dash") << QStringList{"-update"};
    }

    void refusesInvalidOptions()
    {
        QFETCH(QStringList, arguments);
        QProcess p;
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(ZENTA_BIN_DIR "/updora", arguments);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 255);
        QCOMPARE(p.readAllStandardError(), QByteArray("invalid options...\n"));
    }
};

QTEST_GUILESS_MAIN(TestUpdoraProcess)
#include "test_updora_process.moc"
