/*
 * Checks that the version text can be read from the built program and from a copy whose section
 * objcopy has replaced, and that unusable files give no value.
 */
#include <QtTest>

#include "platform/elfsection.h"

#include <QProcess>
#include <QTemporaryDir>

class TestElfSection : public QObject {
    Q_OBJECT

private slots:
    void readsTheBuiltVersion()
    {
        auto text = zenta::readProductVersionText(ZENTA_BIN_DIR "/vexa");
        QVERIFY(text);
        QCOMPARE(QString::fromStdString(*text), QString(ZENTA_VERSION));
    }

    void readsARewrittenVersion()
    {
        QTemporaryDir dir;
        const QString copy = dir.filePath("vexa");
        QVERIFY(QFile::copy(ZENTA_BIN_DIR "/vexa", copy));
        QFile section(dir.filePath("section"));
        QVERIFY(section.open(QIODevice::WriteOnly));
        QByteArray bytes("2.1.0-rc.3");
        bytes.resize(32);
        section.write(bytes);
        // Closing flushes the buffered bytes, which objcopy, a separate process, must find on
        // disk.
        section.close();
        // Given one file name, objcopy rewrites the copy in place; if it cannot start, execute
        // returns -2 and the test fails here.
        QCOMPARE(QProcess::execute("objcopy", {"--update-section", ".zenta_version=" + section.fileName(), copy}), 0);
        QCOMPARE(QString::fromStdString(zenta::readProductVersionText(copy.toStdString()).value_or("")),
                 QString("2.1.0-rc.3"));
    }

    void refusesWhatIsNoElfOrHasNoSection()
    {
        QTemporaryDir dir;
        QFile text(dir.filePath("text"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        // The literal is split because the hex escape would otherwise take in the E as another
        // digit.
        text.write("\x7f" "ELF but not really");
        text.close();
        QVERIFY(!zenta::readProductVersionText(text.fileName().toStdString()));
        QVERIFY(!zenta::readProductVersionText(dir.filePath("missing").toStdString()));
        QVERIFY(!zenta::readProductVersionText("/bin/true"));
    }
};

QTEST_APPLESS_MAIN(TestElfSection)
#include "test_elfsection.moc"
