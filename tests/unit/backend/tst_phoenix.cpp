/*
 * Checks the messages exchanged with a Phoenix realtime server as plain data, without a socket.
 * Messages are encoded to and decoded from text frames, a join payload is built, and the server's
 * join reply is compared with the bindings that were asked for. Frames that cannot be read must
 * give an empty result instead of an exception, which is what the invalid rows rely on.
 */
#include "backend/phoenix.h"

#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

class TestPhoenix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void arrayFramesRoundTrip()
    {
        // The fields go out by position: join ref, ref, topic, event, payload. The comparison is
        // byte for byte, so an added space would fail as well.
        const PhoenixMessage m{ u"1"_s, u"2"_s, u"realtime:public:senders:0"_s, u"phx_join"_s, json{ { "a", 1 } } };
        QCOMPARE(m.encode(), QByteArray(R"(["1","2","realtime:public:senders:0","phx_join",{"a":1}])"));
        const auto back = PhoenixMessage::decode(m.encode());
        QVERIFY(back);
        QCOMPARE(back->joinRef, m.joinRef);
        QCOMPARE(back->ref, m.ref);
        QCOMPARE(back->topic, m.topic);
        QCOMPARE(back->event, m.event);
        QVERIFY(back->payload == m.payload);
    }

    void decodesServerFrames_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("ref");
        // Null refs are valid in a push and decode to no ref, which the test reads as an empty
        // string.
        QTest::newRow("push with null refs") << QByteArray(R"([null,null,"t","postgres_changes",{"ids":[1]}])") << true
                                             << u"postgres_changes"_s << QString();
        // The older form names its fields and has no join ref here; it must decode to the same
        // message type.
        QTest::newRow("object frame (1.0.0)")
            << QByteArray(R"({"topic":"t","event":"phx_reply","payload":{"status":"ok"},"ref":"5"})") << true
            << u"phx_reply"_s << u"5"_s;
        // A ref sent as the number 7 becomes the text "7", so it can be compared with refs kept as
        // text.
        QTest::newRow("numeric ref") << QByteArray(R"([null,7,"t","phx_close",{}])") << true << u"phx_close"_s
                                     << u"7"_s;
        QTest::newRow("truncated") << QByteArray("[null,null,\"t\",\"post") << false << QString() << QString();
        // Valid JSON is not enough: an array without the five fields is refused.
        QTest::newRow("wrong shape") << QByteArray(R"([1,2,3])") << false << QString() << QString();
        QTest::newRow("not json") << QByteArray("<html>") << false << QString() << QString();
    }
    void decodesServerFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, valid);
        QFETCH(QString, event);
        QFETCH(QString, ref);
        const auto m = PhoenixMessage::decode(frame);
        QCOMPARE(bool(m), valid);
        // Event and ref are compared for readable frames only; in the invalid rows those columns
        // are fillers.
        if (m) {
            QCOMPARE(m->event, event);
            QCOMPARE(m->ref.value_or(QString()), ref);
        }
    }

    void joinReplyMustEchoTheBindings()
    {
        const json asked = json::parse(R"([{"event":"*","schema":"public","table":"senders"}])");
        // The server adds an `id` to each binding; that extra key alone is no mismatch.
        QVERIFY(!bindingMismatch(
            asked, json::parse(R"({"postgres_changes":[{"id":5,"event":"*","schema":"public","table":"senders"}]})")));
        QVERIFY(!bindingMismatch(asked, json::object())); // no bindings in the reply: plain success
        QVERIFY(bindingMismatch(
            asked, json::parse(R"({"postgres_changes":[{"id":5,"event":"*","schema":"public","table":"jobs"}]})")));
        // An empty list differs from a missing one: the server did answer about bindings, and the
        // one asked for is not among them.
        QVERIFY(bindingMismatch(asked, json::parse(R"({"postgres_changes":[]})")));
        // A filter that was not asked for counts as a mismatch, since such a binding would report
        // fewer rows.
        QVERIFY(bindingMismatch(asked,
            json::parse(
                R"({"postgres_changes":[{"id":5,"event":"*","schema":"public","table":"senders","filter":"id=eq.1"}]})")));
    }

    void joinPayloadCarriesTokenAndBindings()
    {
        const json bindings = json::parse(R"([{"event":"*","schema":"public","table":"senders"}])");
        const json p = joinPayload(bindings, u"tok"_s);
        QVERIFY(p["access_token"] == "tok");
        // The bindings sit two levels down, under `config`, and must arrive there unchanged.
        QVERIFY(p["config"]["postgres_changes"] == bindings);
    }
};

QTEST_GUILESS_MAIN(TestPhoenix)
#include "tst_phoenix.moc"
