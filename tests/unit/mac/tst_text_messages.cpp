/*
 * Checks two pure conversions of `TextMessages`: a clock time into the decimal text of nanoseconds
 * since the start of 2001, and a `|`-separated status row into an outcome. An empty outcome means
 * that the row settles nothing yet.
 */
#include "mac/worker/text_messages.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestTextMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void appleTimeCountsWholeMicroseconds_data();
    void appleTimeCountsWholeMicroseconds();
    void theNewestRowDecides_data();
    void theNewestRowDecides();
};

void TestTextMessages::appleTimeCountsWholeMicroseconds_data()
{
    using namespace std::chrono;
    QTest::addColumn<qint64>("unixNanoseconds");
    QTest::addColumn<QString>("apple");
    // Seconds from 1970 to 2001, scaled to nanoseconds; subtracting this moves a Unix time to the
    // 2001 epoch.
    constexpr qint64 epoch2001 = 978307200LL * 1000000000LL;
    QTest::newRow("the start of 2001") << epoch2001 << u"0"_s;
    // 1000001999 ns holds 1000001 whole microseconds, so the text is 1000001000.
    QTest::newRow("nanoseconds below a microsecond are dropped") << epoch2001 + 1000001999 << u"1000001000"_s;
    // The difference is 819072394123456789, far above 2^53, so arithmetic in doubles would spoil
    // the low digits.
    QTest::newRow("a date in 2026, beyond a double's exact range") << 1797379594123456789LL << u"819072394123456000"_s;
}

void TestTextMessages::appleTimeCountsWholeMicroseconds()
{
    QFETCH(qint64, unixNanoseconds);
    QFETCH(QString, apple);
    // The explicit cast is needed because the clock's tick may be coarser than a nanosecond.
    const std::chrono::system_clock::time_point t{ std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(unixNanoseconds)) };
    QCOMPARE(TextMessages::appleTime(t), apple);
}

void TestTextMessages::theNewestRowDecides_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("sent") << u"1|0|0"_s << u"sent"_s;
    QTest::newRow("delivered but not marked sent") << u"0|1|0"_s << u"sent"_s;
    // A non-zero third field decides before the first two are looked at, and its number goes into
    // the outcome.
    QTest::newRow("an error wins over sent") << u"1|1|22"_s << u"failed 22"_s;
    QTest::newRow("neither yet") << u"0|0|0"_s << QString();
    QTest::newRow("no row") << QString() << QString();
    QTest::newRow("not three fields") << u"1|0"_s << QString();
}

void TestTextMessages::theNewestRowDecides()
{
    QFETCH(QString, row);
    QFETCH(QString, outcome);
    QCOMPARE(TextMessages::decide(row), outcome);
}

QTEST_GUILESS_MAIN(TestTextMessages)
#include "tst_text_messages.moc"
