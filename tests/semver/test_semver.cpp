/*
 * Checks the version type of semver.h: parsing, printing, comparing and writing into a caller's
 * buffer. The two table-driven tests pair a _data slot with a slot of the same base name; Qt Test
 * runs the data slot first, then the test once per row, fetching the columns by name. Accepted
 * texts are also printed and parsed again, while rejected ones go through both try_parse and the
 * throwing constructor, so the two ways in must agree. The tests share no state and can run in any
 * order.
 */
#include <QtTest>

#include "semver/semver.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

using semver::prerelease_kind;
using semver::version;

// Lets the enum travel in a QVariant, which is how Qt Test stores the "kind" column. It has to
// stand at global scope, ahead of the addColumn and QFETCH that use the type.
Q_DECLARE_METATYPE(prerelease_kind)

class TestSemver : public QObject {
    Q_OBJECT

private slots:
    // The values streamed into a row must follow the order and the exact types of the columns; a
    // mismatch fails at run time, not when compiling.
    void parsesAndPrints_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::addColumn<prerelease_kind>("kind");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("printed");

        QTest::newRow("release") << "1.2.3" << 1 << 2 << 3 << prerelease_kind::none << 0 << "1.2.3";
        QTest::newRow("rc without number") << "1.2.3-rc" << 1 << 2 << 3 << prerelease_kind::rc << 0 << "1.2.3-rc";
        QTest::newRow("upper-case beta") << "1.2.3-BETA.2" << 1 << 2 << 3 << prerelease_kind::beta << 2 << "1.2.3-beta.2";
        QTest::newRow("zeros") << "0.0.0" << 0 << 0 << 0 << prerelease_kind::none << 0 << "0.0.0";
        QTest::newRow("leading zeros") << "01.02.03" << 1 << 2 << 3 << prerelease_kind::none << 0 << "1.2.3";
        QTest::newRow("largest") << "255.255.255-alpha.255" << 255 << 255 << 255 << prerelease_kind::alpha << 255
                                 << "255.255.255-alpha.255";
        // The limit is on a number's value, not its length: the zeros add nothing, so the major
        // number is still 1.
        QTest::newRow("long zero run") << "0000000000000000000001.2.3" << 1 << 2 << 3 << prerelease_kind::none << 0
                                       << "1.2.3";
        // A number of 0 and no number are stored alike, so ".0" is lost in printing. The word's
        // case is lost too.
        QTest::newRow("explicit zero number") << "2.0.8-AlPhA.0" << 2 << 0 << 8 << prerelease_kind::alpha << 0
                                              << "2.0.8-alpha";
    }
    void parsesAndPrints()
    {
        QFETCH(QString, text);
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QFETCH(prerelease_kind, kind);
        QFETCH(int, number);
        QFETCH(QString, printed);

        const version v(text.toStdString());
        QCOMPARE(int(v.major), major);
        QCOMPARE(int(v.minor), minor);
        QCOMPARE(int(v.patch), patch);
        QCOMPARE(v.prerelease, kind);
        QCOMPARE(int(v.prerelease_number), number);
        QCOMPARE(QString::fromStdString(v.to_string()), printed);
        // The length is that of the printed form, not of the input: "01.02.03" has 8 characters
        // but gives 5, for "1.2.3".
        QCOMPARE(int(v.text_length()), printed.size());

        // Starts from a default version, which differs from all rows, so a parse that reported
        // success without storing anything would show.
        version again;
        QVERIFY(again.try_parse(v.to_string()));
        QCOMPARE(version::compare(again, v), 0);
    }

    void rejectsMalformedTexts_data()
    {
        // Bytes with a length of their own, so that a row can hold a zero byte.
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("too short") << QByteArray("1.2");
        QTest::newRow("four numbers") << QByteArray("1.2.3.4");
        QTest::newRow("bare hyphen") << QByteArray("1.2.3-");
        QTest::newRow("inside a word") << QByteArray("1.2.3-al");
        QTest::newRow("longer word") << QByteArray("1.2.3-alphabet");
        QTest::newRow("number glued to word") << QByteArray("1.2.3-rc1");
        QTest::newRow("dot and nothing") << QByteArray("1.2.3-rc.");
        QTest::newRow("256") << QByteArray("1.2.256");
        QTest::newRow("long digit run") << QByteArray("1.2.99999999999999999999999999999999");
        QTest::newRow("prerelease 256") << QByteArray("1.2.3-rc.256");
        QTest::newRow("letter in front") << QByteArray("v1.2.3");
        QTest::newRow("blank behind") << QByteArray("1.2.3 ");
        QTest::newRow("unknown word") << QByteArray("1.2.3-gamma");
        QTest::newRow("letter after number") << QByteArray("1.2.3-rc.1x");
        QTest::newRow("missing minor") << QByteArray("1..3-rc");
        QTest::newRow("ends after dot") << QByteArray("10.20.");
        QTest::newRow("major then end") << QByteArray("12345");
        // The 6 counts the zero byte. Without it the array would end at the zero and hold the
        // valid text "1.2.3".
        QTest::newRow("embedded nul") << QByteArray("1.2.3\0", 6);
    }
    void rejectsMalformedTexts()
    {
        QFETCH(QByteArray, text);
        // Passing the size keeps an embedded zero in the view. The view borrows the bytes of
        // `text`, which outlives it here.
        const std::string_view view(text.constData(), std::size_t(text.size()));
        version v;
        QVERIFY(!v.try_parse(view));
        // QFAIL reports and leaves the test, so a constructor that accepts the text cannot pass
        // unnoticed. Another exception type is not caught here and fails the test as well.
        try {
            version bad(view);
            QFAIL("no exception");
        } catch (const std::invalid_argument &e) {
            QCOMPARE(QString(e.what()), QString("semver::version::from_string invalid version."));
        }
    }

    void shortTextLeavesVersionUntouched()
    {
        // 9.9.9 shares no number with "1.2" or with the default 0.1.0, so a partial write or a
        // reset would be seen.
        version v(9, 9, 9);
        QVERIFY(!v.try_parse("1.2"));
        QCOMPARE(v, version(9, 9, 9));
    }

    void orders()
    {
        // Must stay strictly ascending without duplicates, since the loops take the index as the
        // expected order. A prerelease sorts before its release, and a missing number before
        // number 1.
        const char *ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta", "1.0.0-rc", "1.0.0", "1.0.1",
                                   "1.1.0", "2.0.0-alpha", "2.0.0"};
        const int n = int(sizeof ascending / sizeof *ascending);
        // All 81 pairs, in both directions and each text against itself, so the operators and
        // compare() are held to one order.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const version a(ascending[i]), b(ascending[j]);
                QCOMPARE(a < b, i < j);
                QCOMPARE(a > b, i > j);
                QCOMPARE(a == b, i == j);
                QCOMPARE(version::compare(a, b) < 0, i < j);
            }
        // The exact results matter here, not just their sign: 2 - 3 gives -1 at the first
        // differing number, and 255 - 0 gives 255, which a signed 8-bit result could not hold.
        QCOMPARE(version::compare(version("1.2.3"), version("1.3.0")), -1);
        QCOMPARE(version::compare(version("1.2.3"), version("1.2.3")), 0);
        QCOMPARE(version::compare(version("255.0.0"), version("0.0.0")), 255);
    }

    void defaultIsZeroOneZero()
    {
        QCOMPARE(QString::fromStdString(version().to_string()), QString("0.1.0"));
    }

    void writeCharsRespectsTheRange()
    {
        const version v("255.255.255-alpha.255");
        // 11 for "255.255.255", 6 for "-alpha" and 4 for ".255" make 21.
        QCOMPARE(int(v.text_length()), 21);
        QCOMPARE(int(version("2.0.8").text_length()), 5);

        char buffer[32];
        // The filler makes a byte that was written distinguishable from one left alone.
        std::memset(buffer, '#', sizeof buffer);
        // One character too few. The call must report the end of the range and write nothing, not
        // even the part that would fit.
        auto shortResult = v.write_chars(buffer, buffer + 20);
        QCOMPARE(shortResult.ec, std::errc::value_too_large);
        // Positions, not texts: the buffer holds no terminating zero.
        QCOMPARE(shortResult.ptr - buffer, std::ptrdiff_t(20));
        for (char c : buffer)
            QCOMPARE(c, '#');

        auto result = v.write_chars(buffer, buffer + sizeof buffer);
        QCOMPARE(result.ec, std::errc());
        QCOMPARE(result.ptr - buffer, std::ptrdiff_t(21));
        QCOMPARE(QByteArray(buffer, 21), QByteArray("255.255.255-alpha.255"));
        // The byte after the text keeps its filler: no terminating zero is added, so callers have
        // to use result.ptr as the end.
        QCOMPARE(buffer[21], '#');
    }
};

// Runs the tests without an application object. The .moc below is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestSemver)
#include "test_semver.moc"
