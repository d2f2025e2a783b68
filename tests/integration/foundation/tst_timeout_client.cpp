#include "await.h"
#include "backend/timeout_client.h"
#include "core/timing.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP server whose answer depends on the path: /silent never answers, /ok answers at once,
// /slow sends its head at once and its body in pieces over a second.
class LoopbackServer : public QTcpServer
{
public:
    LoopbackServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    serve(s);
                });
            }
        });
    }
    QUrl url(const QString &path) const { return QUrl(u"http://127.0.0.1:%1%2"_s.arg(serverPort()).arg(path)); }
    int connections = 0;

private:
    void serve(QTcpSocket *s)
    {
        const QByteArray request = s->readAll();
        if (request.startsWith("GET /ok")) {
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello");
        } else if (request.startsWith("GET /slow")) {
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
            for (int i = 0; i < 10; ++i)
                QTimer::singleShot(100 * (i + 1), s, [s] {
                    s->write("x");
                });
        }
        // /silent: read and never answer
    }
};

QCoro::Task<QByteArray> fetch(TimeoutClient *client, QUrl url)
{
    ReplyPtr reply = co_await client->send(QNetworkRequest(url), "GET");
    if (!reply->isFinished())
        co_await reply.get();
    if (reply->error() != QNetworkReply::NoError)
        co_return "error " + QByteArray::number(reply->error());
    co_return reply->readAll();
}

QCoro::Task<QByteArray> fetchOrTimeout(TimeoutClient *client, QUrl url)
{
    try {
        co_return co_await fetch(client, url);
    } catch (const HttpTimeout &) {
        co_return "timeout";
    }
}

} // namespace

class TstTimeoutClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { timing::setTestScale(0.01); } // the 30-second limit becomes 300 ms

    void silentServerFailsAfterTheTimeout()
    {
        LoopbackServer server;
        TimeoutClient client;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitFor(fetchOrTimeout(&client, server.url(u"/silent"_s)), 5s), QByteArray("timeout"));
        QVERIFY2(clock.elapsed() >= 250 && clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    }

    void togetherTimedOutRequestsReplaceTheInnerClientOnce()
    {
        LoopbackServer server;
        TimeoutClient client;
        const QNetworkAccessManager *first = client.inner();
        QSignalSpy replaced(&client, &TimeoutClient::innerReplaced);

        auto a = fetchOrTimeout(&client, server.url(u"/silent"_s));
        auto b = fetchOrTimeout(&client, server.url(u"/silent"_s));
        // A third request, sent later on the same inner client, is still waiting when the first two
        // time out: it must fail at once instead of hanging on a client that was thrown away.
        QTest::qWait(150);
        QElapsedTimer clock;
        clock.start();
        auto c = fetchOrTimeout(&client, server.url(u"/silent"_s));

        QCOMPARE(awaitFor(std::move(a), 5s), QByteArray("timeout"));
        const QNetworkAccessManager *second = client.inner();
        QVERIFY(second != first);
        QCOMPARE(awaitFor(std::move(b), 5s), QByteArray("timeout"));
        QCOMPARE(client.inner(), second);
        QCOMPARE(replaced.count(), 1); // replaced once, not twice
        const auto third = awaitFor(std::move(c), 5s);
        QVERIFY(third.has_value());
        QCOMPARE(*third, "error " + QByteArray::number(QNetworkReply::OperationCanceledError));
        QVERIFY2(clock.elapsed() < 290, "the third request waited for its own time-out");

        // The next request goes out on a fresh connection and succeeds.
        const int before = server.connections;
        QCOMPARE(awaitFor(fetchOrTimeout(&client, server.url(u"/ok"_s)), 5s), QByteArray("hello"));
        QCOMPARE(server.connections, before + 1);
        QCOMPARE(client.inner(), second);
    }

    void refusedConnectionPassesThroughUnchanged()
    {
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            closedPort = probe.serverPort();
        }
        TimeoutClient client;
        const auto *inner = client.inner();
        const QUrl url(u"http://127.0.0.1:%1/ok"_s.arg(closedPort));
        QCOMPARE(awaitFor(fetchOrTimeout(&client, url), 5s),
            "error " + QByteArray::number(QNetworkReply::ConnectionRefusedError));
        QCOMPARE(client.inner(), inner);
    }

    void slowBodyIsNotTimed()
    {
        LoopbackServer server;
        TimeoutClient client;
        const auto *inner = client.inner();
        // The body takes a second, more than three time-outs; only the head is timed.
        QCOMPARE(awaitFor(fetchOrTimeout(&client, server.url(u"/slow"_s)), 5s), QByteArray("xxxxxxxxxx"));
        QCOMPARE(client.inner(), inner);
    }

    void closeFailsWhatIsPendingAndKeepsServing()
    {
        LoopbackServer server;
        TimeoutClient client;
        auto pending = fetchOrTimeout(&client, server.url(u"/silent"_s));
        QTest::qWait(50);
        client.close();
        QCOMPARE(
            awaitFor(std::move(pending), 5s), "error " + QByteArray::number(QNetworkReply::OperationCanceledError));
        QCOMPARE(awaitFor(fetchOrTimeout(&client, server.url(u"/ok"_s)), 5s), QByteArray("hello"));
    }
};

PARLEVO_TEST_MAIN(TstTimeoutClient)
#include "tst_timeout_client.moc"
