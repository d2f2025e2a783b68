/*
 * Tests how Live opens, reopens and gives up its feeds, with no network behind them. A Script
 * hands Live an opener; each call makes a new Feed that plays one scripted step when the event
 * loop next runs, and notes when it was opened. The tests then compare the number and spacing of
 * those openings with the signals Live passed on. All waits are real but shortened, so the limits
 * in milliseconds hold only at the scale that initTestCase checks.
 */
#include "core/timing.h"
#include "data/api.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Feeds scripted per connection: `script[n]` says what the n-th opened feed does ('f' fails, 'd'
// delivers its number, 'x' delivers and then fails, '-' stays quiet). Runs with the test time scale 0.01 (2 s → 20 ms,
// 15 s → 150 ms).
class Script : public QObject
{
    Q_OBJECT
public:
    // `steps` must not be empty, as its last letter is repeated for every further feed: "f" fails
    // each time, "ffd" delivers from the third feed on.
    explicit Script(QString steps)
        : m_steps(std::move(steps))
    { }
    // The function keeps a pointer to this Script, so the Script must outlive the Live using it.
    // The tests declare it first for that reason.
    FeedOpener opener()
    {
        return [this]() -> Feed * {
            const int n = opens.size();
            // The times mean something only after `clock` was started; tests that skip this read
            // just the number of openings.
            opens << clock.elapsed();
            auto *feed = new Feed();
            const QChar step = n < m_steps.size() ? m_steps[n] : m_steps.back();
            // The delay lets the opener return and its caller connect before a signal fires. With
            // the feed as context, the step is dropped if the feed is deleted first.
            QTimer::singleShot(0, feed, [feed, step, n] {
                if (step == u'f')
                    Q_EMIT feed->failed(u"failure %1"_s.arg(n));
                else if (step == u'd')
                    Q_EMIT feed->data(n);
                else if (step == u'x') {
                    Q_EMIT feed->data(n);
                    Q_EMIT feed->failed(u"failure %1"_s.arg(n));
                }
            });
            return feed;
        };
    }
    QList<qint64> opens;
    QElapsedTimer clock;

private:
    QString m_steps;
};

class TestLive : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QCOMPARE(timing::scale(), 0.01); }

    void nothingConnectsBeforeListening()
    {
        Script script(u"d"_s);
        Live stream(script.opener());
        // Longer than the scaled 20 ms retry, so a feed opened by mere construction would show.
        QTest::qWait(30);
        QVERIFY(script.opens.isEmpty());
    }

    void firstTwoFailuresAreNotPassedOn()
    {
        Script script(u"ffd"_s);
        script.clock.start();
        Live stream(script.opener());
        QSignalSpy data(&stream, &Live::data);
        QSignalSpy failed(&stream, &Live::failed);
        stream.listen();
        QTRY_COMPARE_WITH_TIMEOUT(data.size(), 1, 2000);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(data.first().first().toInt(), 2);
        QCOMPARE(script.opens.size(), 3);
        // Two waits of 20 ms make 40; a coarse timer may fire 5 % early, which leaves 38.
        QVERIFY(script.opens[2] >= 38); // 2 s + 2 s, scaled
        QCOMPARE(stream.failures(), 0);
    }

    void fromTheThirdErrorOnEveryErrorIsPassedOnAndThePaceSlows()
    {
        Script script(u"f"_s);
        script.clock.start();
        Live stream(script.opener());
        QSignalSpy failed(&stream, &Live::failed);
        stream.listen();
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, 3000);
        QCOMPARE(failed[0].first().toString(), u"failure 2"_s);
        QCOMPARE(failed[1].first().toString(), u"failure 3"_s);
        QVERIFY(script.opens.size() >= 4);
        // The limit of 100 ms lies between the two paces, 20 ms and 150 ms.
        QVERIFY(script.opens[1] - script.opens[0] < 100); // 2 s
        QVERIFY(script.opens[2] - script.opens[1] < 100); // 2 s
        QVERIFY(script.opens[3] - script.opens[2] >= 140); // 15 s (a coarse timer may fire 5 % early)
    }

    void oneValueRestoresTheShortPace()
    {
        Script script(u"fffx-"_s);
        script.clock.start();
        Live stream(script.opener());
        QSignalSpy failed(&stream, &Live::failed);
        stream.listen();
        QTRY_COMPARE_WITH_TIMEOUT(script.opens.size(), 5, 3000);
        // The fourth feed delivers before it fails, so its failure counts as the first of a new
        // row: it is not passed on and the next wait is short again.
        QCOMPARE(failed.size(), 1); // only the third in a row
        QVERIFY(script.opens[4] - script.opens[3] < 100);
    }

    void wakeReconnectsAtOnce()
    {
        Script script(u"d-"_s);
        Live stream(script.opener());
        QSignalSpy data(&stream, &Live::data);
        stream.listen();
        QTRY_COMPARE(data.size(), 1);
        Api::wake()->fire();
        // No events run between fire() and this check, so the second feed must be opened within
        // the call itself.
        QCOMPARE(script.opens.size(), 2);
    }

    void cancellingDuringAPendingRetryStopsTheTimer()
    {
        Script script(u"f"_s);
        Live stream(script.opener());
        stream.listen();
        QTRY_VERIFY(stream.retryPending());
        stream.cancel();
        QVERIFY(!stream.retryPending());
        // Five times the scaled retry wait, enough for a timer left running to open another feed.
        QTest::qWait(100);
        QCOMPARE(script.opens.size(), 1);
        // After cancel() a wake must not bring the stream back either.
        Api::wake()->fire();
        QCOMPARE(script.opens.size(), 1);
    }

    void deletingTheStreamMidRetryIsSafe()
    {
        Script script(u"f"_s);
        auto *stream = new Live(script.opener());
        stream->listen();
        QTRY_VERIFY(stream->retryPending());
        delete stream;
        // The deleted stream's retry was due after 20 ms; a timer that outlived it would fire
        // within this wait.
        QTest::qWait(60);
        QCOMPARE(script.opens.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLive)
#include "tst_live.moc"
