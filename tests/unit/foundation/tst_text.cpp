/*
 * Checks the small text helpers: UTC timestamps, shortening, quoting for shell, SQL and XML, and
 * the scaling of durations in tests. Timestamps and shortening run from tables of input and
 * expected text, while the current time can only be matched against a pattern. The scaling test
 * changes a setting shared by the whole process, so it puts it back.
 */
#include "core/quoting.h"
#include "core/text.h"
#include "core/timing.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono;

class TstText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void timestampsHaveMillisecondsAndMicrosecondsOnlyWhenNotZero_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("expected");
        const qint64 base = 1'797'402'394'000'000LL; // 2026-12-16T06:26:34Z
        QTest::newRow("whole second") << base << u"2026-12-16T06:26:34.000Z"_s;
        QTest::newRow("milliseconds") << base + 123'000 << u"2026-12-16T06:26:34.123Z"_s;
        QTest::newRow("microseconds") << base + 123'456 << u"2026-12-16T06:26:34.123456Z"_s;
        // Seven microseconds need all six digits; with three the text would look like the whole
        // second.
        QTest::newRow("micro only") << base + 7 << u"2026-12-16T06:26:34.000007Z"_s;
        QTest::newRow("epoch") << qint64(0) << u"1970-01-01T00:00:00.000Z"_s;
    }
    void timestampsHaveMillisecondsAndMicrosecondsOnlyWhenNotZero()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, expected);
        const system_clock::time_point t{ microseconds(micros) };
        QCOMPARE(isoTime(t), expected);
    }

    void nowIsUtcIsoText()
    {
        // The last three digits are optional because the clock may fall on a whole millisecond.
        static const QRegularExpression form(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?Z$"_s);
        QVERIFY2(form.match(now()).hasMatch(), qPrintable(now()));
    }

    void shortTextCountsUtf16Units_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("expected");
        const QString sixty(60, u'a');
        QTest::newRow("60 of 60 unchanged") << sixty << 60 << sixty;
        // The ellipsis counts towards the limit: 59 letters and one ellipsis make 60.
        QTest::newRow("61 cut to 60") << sixty + u'b' << 60 << QString(59, u'a') + QChar(0x2026);
        QTest::newRow("empty") << QString() << 60 << QString();
        QTest::newRow("other max") << u"abcdef"_s << 4 << u"abc\u2026"_s;
        // "😀" is two UTF-16 units: three of them are six units.
        QTest::newRow("surrogates fit") << u"\U0001F600\U0001F600\U0001F600"_s << 6
                                        << u"\U0001F600\U0001F600\U0001F600"_s;
        // A limit of 5 leaves four units beside the ellipsis, which is exactly two emoji, so no
        // pair is split.
        QTest::newRow("surrogates cut") << u"\U0001F600\U0001F600\U0001F600"_s << 5 << u"\U0001F600\U0001F600\u2026"_s;
    }
    void shortTextCountsUtf16Units()
    {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, expected);
        const QString got = shortText(text, max);
        QCOMPARE(got, expected);
        QVERIFY(got.size() <= max);
    }

    void quotingKeepsEmbeddedTextInert()
    {
        // A single-quoted shell text cannot hold an apostrophe, so the quote is closed, an escaped
        // apostrophe added and the quote opened again. The dollar and backquotes inside stay plain
        // characters.
        QCOMPARE(shellQuote(u"it's $(rm -rf /) `x`"_s), u"'it'\\''s $(rm -rf /) `x`'"_s);
        QCOMPARE(shellQuote(QString()), u"''"_s);
        QCOMPARE(sqlLiteral(u"O'Brien"_s), u"'O''Brien'"_s);
        QCOMPARE(xmlEscape(u"a & <b> \"c\""_s), u"a &amp; &lt;b&gt; &quot;c&quot;"_s);
    }

    void testTimeScaleShrinksEveryDuration()
    {
        timing::setTestScale(0.01);
        QCOMPARE(timing::scaled(timing::lanePause), milliseconds(30));
        // Scaled by 0.01 this would be 0.1 ms, which becomes zero in whole milliseconds without
        // the lower limit.
        QCOMPARE(timing::scaled(milliseconds(10)), milliseconds(1)); // never below a millisecond
        // The scale stays set until changed, so 1.0 is restored before the full 30 s is checked.
        timing::setTestScale(1.0);
        QCOMPARE(timing::scaled(timing::httpHead), milliseconds(30'000));
    }
};

QTEST_GUILESS_MAIN(TstText)
#include "tst_text.moc"
