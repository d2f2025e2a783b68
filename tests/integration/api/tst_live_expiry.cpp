#include "../backend/localbase_process.h"
#include "await.h"
#include "backend/client.h"
#include "backend/timeout_client.h"
#include "data/api.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// A live table stream whose access token runs out: the service closes the channel, the stream reports
// that as an error, and `live` refreshes the expired session and reconnects. Tokens live 3 s; the
// client is never initialised, so no automatic refresh keeps the token fresh behind the test's back.
class TestLiveExpiry : public QObject
{
    Q_OBJECT
private:
    LocalbaseProcess m_lb{ { u"--jwt-expiry"_s, u"3"_s } };
    // 5 s once the test time scale (0.05) is applied: room for a loaded machine.
    TimeoutClient m_http{ std::chrono::seconds(100) };
    std::unique_ptr<SupabaseClient> m_client;
    int m_opens = 0;
    QStringList m_feedErrors;

    // Feeds straight over the senders table, counting how often one is opened and what they report.
    FeedOpener opener()
    {
        return [this]() -> Feed * {
            ++m_opens;
            auto *feed = new Feed();
            auto *stream = m_client->stream(u"senders"_s, { u"id"_s }, RowList::Order{ u"position"_s, true }, feed);
            connect(stream, &TableStream::rows, feed, [feed](const json &rows) {
                Q_EMIT feed->data(int(rows.size()));
            });
            connect(stream, &TableStream::failed, feed, [this, feed](const QString &m) {
                m_feedErrors << m;
                Q_EMIT feed->failed(m);
            });
            stream->start();
            return feed;
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<AuthEvent>();
        QVERIFY(m_lb.start());
        m_client =
            std::make_unique<SupabaseClient>(m_lb.url(), m_lb.publishableKey(), &m_http, u"parlevo.test.live.expiry"_s);
        QVERIFY(awaitFor(m_client->auth()->signUp(
            u"expiry.%1@example.com"_s.arg(QDateTime::currentMSecsSinceEpoch()), u"password-123"_s)));
        SupabaseClient::setInstance(m_client.get());
    }

    void aChannelClosedOnTokenExpiryIsAnErrorAndLiveReconnectsWithAFreshToken()
    {
        std::unique_ptr<Live> stream(live(opener()));
        QSignalSpy data(stream.get(), &Live::data);
        QSignalSpy refreshed(m_client->auth(), &Auth::stateChanged);
        stream->listen();
        QTRY_VERIFY_WITH_TIMEOUT(data.size() >= 1, 5000);
        QTest::qWait(300); // the first connections settle (the sign-up token may have expired already)
        m_feedErrors.clear();
        const int opens = m_opens;
        const int events = refreshed.size();

        // Nothing refreshes the token now, so the service closes the channel when it expires.
        QTRY_VERIFY_WITH_TIMEOUT(m_feedErrors.contains(u"The backend closed the live feed of senders."_s), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_opens > opens, 5000);
        QVERIFY(refreshed.size() > events); // refreshed before reconnecting
        QCOMPARE(refreshed.last().first().value<AuthEvent>().kind, AuthEventKind::TokenRefreshed);
        QVERIFY(
            !m_client->auth()->currentSession()->isExpired(std::chrono::system_clock::now(), std::chrono::seconds(0)));

        // The new feed follows the table again.
        const int before = data.size();
        Query insert = m_client->from(u"senders"_s)
                           .insert(json{ { "address", "a@example.com" }, { "name", "A" }, { "position", 1 } });
        awaitFor(insert.execute());
        QTRY_VERIFY_WITH_TIMEOUT(data.size() > before && data.last().first().toInt() == 1, 3000);
    }

    void aFailedRefreshDoesNotStopTheReconnection()
    {
        std::unique_ptr<Live> stream(live(opener()));
        QSignalSpy data(stream.get(), &Live::data);
        stream->listen();
        QTRY_VERIFY_WITH_TIMEOUT(data.size() >= 1, 5000);
        m_lb.stop();
        const int opens = m_opens;
        // The session has expired by now and cannot be refreshed; connections are tried all the same.
        QTRY_VERIFY_WITH_TIMEOUT(m_opens >= opens + 3, 10000);
        QVERIFY(m_client->auth()->currentSession()); // a retryable failure keeps the session
    }
};

PARLEVO_TEST_MAIN(TestLiveExpiry)
#include "tst_live_expiry.moc"
