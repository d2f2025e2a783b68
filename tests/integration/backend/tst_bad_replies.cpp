/*
 * Feeds the client broken or failing replies from a loopback server and checks the exceptions that
 * come out. Each data row puts raw bytes into the server's reply field, a fresh client sends one
 * request, and the status and text of the error are compared with the row. Server and client share
 * one thread, so the server answers only while awaitFor runs the event loop. A last test uses a
 * server that accepts connections but never writes.
 */
#include "await.h"
#include "backend/client.h"
#include "backend/timeout_client.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// A loopback server that answers every request with one canned reply (or resets the connection), to
// check that broken replies become errors with a readable text and never a crash.
class CannedServer : public QObject
{
public:
    QByteArray reply; // empty: reset the connection after reading the request
    QTcpServer server;

    CannedServer()
    {
        // No port is given, so the system picks a free one; url() reads it back from the server.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // Answer once the whole request (head and declared body) is in.
                    auto buffer = s->property("buffer").toByteArray() + s->readAll();
                    // A request may arrive in pieces over several readyRead signals. What has come
                    // so far is kept on the socket itself, so parallel connections do not mix.
                    s->setProperty("buffer", buffer);
                    const int end = buffer.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QRegularExpression length(
                        u"content-length: *(\\d+)"_s, QRegularExpression::CaseInsensitiveOption);
                    const auto m = length.match(QString::fromLatin1(buffer.left(end)));
                    // The 4 is the length of the blank-line separator. With 100 bytes of head
                    // before it and a declared length of 14, the reply waits until 118 bytes are
                    // in. A request without the header counts as complete at the blank line.
                    if (m.hasMatch() && buffer.size() < end + 4 + m.captured(1).toInt())
                        return;
                    if (reply.isEmpty()) {
                        // abort() drops the connection at once, whereas disconnectFromHost() below
                        // first lets the written reply drain.
                        s->abort();
                        return;
                    }
                    s->write(reply);
                    s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return u"http://127.0.0.1:%1"_s.arg(server.serverPort()); }
};

// A negative declaredLength means the true body size. Another value lets the header promise more
// than is sent, which imitates a reply that breaks off.
static QByteArray http(
    const QByteArray &status, const QByteArray &type, const QByteArray &body, int declaredLength = -1)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type
        + "\r\nContent-Length: " + QByteArray::number(declaredLength < 0 ? body.size() : declaredLength)
        + "\r\nConnection: close\r\n\r\n" + body;
}

class TestBadReplies : public QObject
{
    Q_OBJECT
private:
    CannedServer m_server;
    TimeoutClient m_http{ std::chrono::seconds(5) };

private Q_SLOTS:
    void brokenRepliesBecomeReadableErrors_data()
    {
        // The status and text columns hold what the error must carry. An empty text means that the
        // exact wording is not compared, only its fixed beginning.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("HTML error page")
            << http("502 Bad Gateway", "text/html", "<html><body>Bad gateway</body></html>") << 502
            << u"The backend answered with status 502 and a reply that could not be read."_s;
        QTest::newRow("truncated JSON") << http("200 OK", "application/json", "[{\"id\":1") << 200
                                        << u"The backend sent a reply that is not valid JSON (status 200)."_s;
        // The JSON is valid and the status is 200, yet a select needs an array of rows, so a lone
        // object is an error as well.
        QTest::newRow("not a list of rows") << http("200 OK", "application/json", "{\"id\":1}") << 200
                                            << u"The backend sent something other than a list of rows for senders."_s;
        QTest::newRow("service message kept") << http("409 Conflict",
            "application/json",
            R"({"code":"23505","details":null,"hint":null,"message":"duplicate key value"})")
                                              << 409 << u"duplicate key value"_s;
        // The header promises 400 bytes but only 7 follow before the connection closes. Although a
        // 200 was sent, the error has status 0, as with a reset connection.
        QTest::newRow("body broken off") << http("200 OK", "application/json", "[{\"id\":", 400) << 0 << QString();
        QTest::newRow("connection reset") << QByteArray() << 0 << QString();
    }
    void brokenRepliesBecomeReadableErrors()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QString, text);
        // Set before the request goes out, because the server reads this field when it answers.
        m_server.reply = reply;
        SupabaseClient client(m_server.url(), u"sb_publishable_test"_s, &m_http, u"parlevo.test.badreplies"_s);
        Query query = client.from(u"senders"_s).select();
        try {
            awaitFor(query.execute());
            QFAIL("no error");
        } catch (const PostgrestError &e) {
            QCOMPARE(e.status, status);
            if (!text.isEmpty())
                QCOMPARE(QString::fromUtf8(e.what()), text);
            else
                QVERIFY(QString::fromUtf8(e.what()).startsWith(u"The backend could not be reached ("_s));
        }
    }

    void functionFailuresCarryStatusAndDetails_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("JSON error body") << http(
            "400 Bad Request", "application/json", R"({"error":"That code has expired."})")
                                         << 400 << u"That code has expired."_s;
        // The body is not JSON, so the message is a general one built from function name and
        // status, and the raw text is kept in the details.
        QTest::newRow("text body") << http("404 Not Found", "text/plain", "Function not found") << 404
                                   << u"The backend function mac-signin failed with status 404."_s;
        QTest::newRow("connection reset") << QByteArray() << 0 << QString();
    }
    void functionFailuresCarryStatusAndDetails()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QString, text);
        m_server.reply = reply;
        SupabaseClient client(m_server.url(), u"sb_publishable_test"_s, &m_http, u"parlevo.test.badreplies"_s);
        json body = { { "macKey", "k" } };
        try {
            awaitFor(client.functions().invoke(u"mac-signin"_s, body));
            QFAIL("no error");
        } catch (const FunctionError &e) {
            // Details follow the body's type: a plain string for the text reply with 404, a parsed
            // object for the JSON reply with 400.
            QCOMPARE(e.status, status);
            if (!text.isEmpty())
                QCOMPARE(QString::fromUtf8(e.what()), text);
            if (status == 404)
                QVERIFY(e.details == "Function not found");
            if (status == 400)
                QVERIFY(e.details["error"] == "That code has expired.");
        }
    }

    void aSilentServerTimesOutAsAFunctionError()
    {
        QTcpServer silent;
        // Nothing is connected to this server's signals, so a connection succeeds but no byte ever
        // comes back.
        silent.listen(QHostAddress::LocalHost);
        // Far below the 5 s that awaitFor allows, so the call ends through the client's own limit
        // and not the test's.
        TimeoutClient quick(std::chrono::milliseconds(300));
        SupabaseClient client(u"http://127.0.0.1:%1"_s.arg(silent.serverPort()),
            u"sb_publishable_test"_s,
            &quick,
            u"parlevo.test.badreplies"_s);
        try {
            awaitFor(client.functions().invoke(u"notify"_s, json{ { "jobId", "1" } }), std::chrono::seconds(5));
            QFAIL("no error");
        } catch (const FunctionError &e) {
            QCOMPARE(e.status, 0);
        }
    }
};

PARLEVO_TEST_MAIN(TestBadReplies)
#include "tst_bad_replies.moc"
