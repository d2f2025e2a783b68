/*
 * Drives a `Session` through `receive()` and `expire()`, and calls the frame codec and the filter
 * parser directly. No socket or real clock takes part: the time is an argument and `fakeVerify`
 * judges the tokens, so expiry texts can be compared exactly. Replies are parsed back into JSON
 * before comparison, which makes key order irrelevant. In V2 frames the positions are join ref,
 * ref, topic, event and payload, hence the many `out[0][4]` below. Tests of renewal, leaving and
 * expiry join a topic first, then look at both the frames sent and the channels left.
 */
#include "realtime_filter.h"
#include "realtime_phoenix.h"
#include "realtime_session.h"

#include <QTest>

using namespace realtime;
using phoenix::Version;

// QCOMPARE cannot print JSON values (and trips over their conversions).
#define COMPARE_JSON(actual, expected)                                                                                 \
    do {                                                                                                               \
        const Json a_ = (actual);                                                                                      \
        const Json e_ = (expected);                                                                                    \
        QVERIFY2(a_ == e_, (a_.dump() + "\n   expected " + e_.dump()).c_str());                                        \
    } while (false)

namespace {

// Tokens for the tests: "tok:<role>:<exp>"; the verifier treats `exp` like a JWT's.
TokenCheck fakeVerify(const std::string &token, int64_t now)
{
    TokenCheck check;
    if (!token.starts_with("tok:")) {
        check.code = "MalformedJWT";
        check.message = "The token provided is not a valid JWT";
        return check;
    }
    // The search starts at 4 to skip the colon of the prefix. In "tok:anon:99999" it finds index
    // 8, giving role "anon" and expiry 99999. Test tokens with the prefix need that second colon
    // and a number, or `std::stoll` throws.
    const auto colon = token.find(':', 4);
    const std::string role = token.substr(4, colon - 4);
    const int64_t exp = std::stoll(token.substr(colon + 1));
    // A token whose `exp` equals the present second already counts as expired, "0 seconds ago".
    if (exp <= now) {
        check.code = "InvalidJWTToken";
        check.message = "Token has expired " + std::to_string(now - exp) + " seconds ago";
        return check;
    }
    check.claims = Json{ { "role", role }, { "exp", exp }, { "sub", "u1" } };
    return check;
}

// The fixed present, in the same seconds as `exp`. Expected texts depend on it: a token ending at
// 995 expired 5 seconds ago.
constexpr int64_t now = 1000;

// The default socket token expires far beyond `now`, so a join without its own token succeeds
// unless a test passes another one here.
Session session(Version v = Version::V2, std::string socketToken = "tok:anon:99999")
{
    return Session(v, std::move(socketToken), fakeVerify);
}

std::vector<Json> parsed(const std::vector<std::string> &frames)
{
    std::vector<Json> out;
    for (const auto &f : frames)
        out.push_back(Json::parse(f));
    return out;
}

// Builds a V2 join as text. `ref` fills both the join ref and the message ref, so later frames for
// the channel must carry the same value in their first position.
std::string joinFrame(const std::string &topic, const std::string &ref, Json changes, const char *token = nullptr)
{
    Json payload = { { "config",
        { { "broadcast", { { "ack", false }, { "self", false } } },
            { "presence", { { "key", "" } } },
            { "postgres_changes", std::move(changes) },
            { "private", false } } } };
    // A null `token` leaves the key out altogether instead of sending an empty or null value,
    // which is the case where the socket's token applies.
    if (token)
        payload["access_token"] = token;
    return Json::array({ ref, ref, topic, "phx_join", payload }).dump();
}

} // namespace

class TestRealtimePhoenix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void framesRoundTripInBothVersions_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("frame");
        QTest::newRow("v2 join") << int(Version::V2)
                                 << QStringLiteral(R"(["1","1","realtime:x","phx_join",{"config":{}}])");
        QTest::newRow("v2 null refs") << int(Version::V2) << QStringLiteral(R"([null,null,"realtime:x","system",{}])");
        QTest::newRow("v1 heartbeat") << int(
            Version::V1) << QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"5"})");
    }
    void framesRoundTripInBothVersions()
    {
        QFETCH(int, version);
        QFETCH(QString, frame);
        // The version travels through the data table as an int and is cast back here.
        const auto message = phoenix::decode(Version(version), frame.toStdString());
        QVERIFY(message);
        COMPARE_JSON(Json::parse(phoenix::encode(Version(version), *message)), Json::parse(frame.toStdString()));
    }

    void versionOneFramesFromTheServerCarryNoJoinRef()
    {
        phoenix::Message m;
        // Set on purpose although it must vanish: a V1 frame has a single `ref`, and the message
        // ref "4" has to win over the join ref "3".
        m.joinRef = "3";
        m.ref = "4";
        m.topic = "realtime:x";
        m.event = "phx_reply";
        const Json frame = Json::parse(phoenix::encode(Version::V1, m));
        QVERIFY(!frame.contains("join_ref"));
        COMPARE_JSON(frame["ref"], Json("4"));
    }

    void serializerFollowsTheVsnQuery_data()
    {
        QTest::addColumn<QString>("vsn");
        QTest::addColumn<int>("expected"); // -1: refused
        // The null string becomes an empty `std::string`, so a missing parameter selects V1 while
        // an unknown one is refused.
        QTest::newRow("absent") << QString() << int(Version::V1);
        QTest::newRow("1.0.0") << QStringLiteral("1.0.0") << int(Version::V1);
        QTest::newRow("2.0.0") << QStringLiteral("2.0.0") << int(Version::V2);
        QTest::newRow("3.0.0") << QStringLiteral("3.0.0") << -1;
        QTest::newRow("garbage") << QStringLiteral("x") << -1;
    }
    void serializerFollowsTheVsnQuery()
    {
        QFETCH(QString, vsn);
        QFETCH(int, expected);
        const auto v = phoenix::versionFor(vsn.toStdString());
        QCOMPARE(v ? int(*v) : -1, expected);
    }

    // Garbage, wrong shapes and every truncation of a valid join: no reply, no channel, no crash.
    void malformedFramesAreIgnored()
    {
        const std::string valid =
            joinFrame("realtime:jobs", "1", Json::array({ { { "event", "*" }, { "schema", "public" } } }));
        std::vector<std::string> frames = { "",
            "garbage",
            "[]",
            "{}",
            "[1,2,3,4,5]",
            R"(["1","1","t"])",
            R"([{"a":1},"1","realtime:x","phx_join",{}])",
            R"({"topic":5,"event":"phx_join"})",
            "\xff\xfe",
            R"(["1","1","realtime:x","phx_join",{}, 6])" };
        // Stops one short of the full length, so the complete, valid join is not among the frames.
        // The first prefix is the empty string.
        for (size_t i = 0; i < valid.size(); ++i)
            frames.push_back(valid.substr(0, i));
        for (Version v : { Version::V1, Version::V2 }) {
            // One session takes the entire list, so a bad frame that left something behind would
            // also show in the frames after it. Both versions get the same list, which means that
            // each also sees frames shaped for the other.
            Session s = session(v);
            for (const auto &frame : frames) {
                const auto result = s.receive(frame, now);
                QVERIFY2(result.frames.empty(), frame.c_str());
                QVERIFY(s.channels().empty());
            }
        }
    }

    void heartbeatIsAnsweredOnTheSameRef()
    {
        Session s = session();
        // A heartbeat belongs to no channel, so its join ref is null and must come back as null,
        // and it is answered without any join.
        const auto out = parsed(s.receive(R"([null,"12","phoenix","heartbeat",{}])", now).frames);
        QCOMPARE(out.size(), size_t(1));
        COMPARE_JSON(out[0], Json::parse(R"([null,"12","phoenix","phx_reply",{"status":"ok","response":{}}])"));

        Session v1 = session(Version::V1);
        const auto out1 =
            parsed(v1.receive(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"7"})", now).frames);
        COMPARE_JSON(out1[0],
            Json::parse(
                R"({"topic":"phoenix","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":"7"})"));
    }

    void joinEchoesBindingsInOrderWithStableIds()
    {
        Session s = session();
        const Json changes = Json::parse(R"([
            {"event":"*","schema":"public","table":"jobs","filter":"user_id=eq.u1"},
            {"event":"INSERT","schema":"public","table":"senders"}])");
        const auto result = s.receive(joinFrame("realtime:feed", "3", changes, "tok:authenticated:5000"), now);
        QCOMPARE(result.joined, std::vector<std::string>{ "realtime:feed" });
        const auto out = parsed(result.frames);
        QCOMPARE(out.size(), size_t(1));
        COMPARE_JSON(out[0][0], Json("3"));
        COMPARE_JSON(out[0][1], Json("3"));
        COMPARE_JSON(out[0][3], Json("phx_reply"));
        COMPARE_JSON(out[0][4]["status"], Json("ok"));
        const Json echoed = out[0][4]["response"]["postgres_changes"];
        QCOMPARE(echoed.size(), size_t(2));
        for (size_t i = 0; i < 2; ++i) {
            // Walks the keys that were sent, not those that came back, since the reply adds an
            // `id` to each binding.
            for (const auto &[key, value] : changes[i].items())
                COMPARE_JSON(echoed[i][key], value);
            QVERIFY(echoed[i]["id"].is_number_integer());
            // Ids stay below 2^27, that is 134217728.
            QVERIFY(echoed[i]["id"].get<int64_t>() < (1 << 27));
        }
        QVERIFY(echoed[0]["id"] != echoed[1]["id"]);
        // Computing the id again from the request alone gives the same number, so it depends on
        // the binding's content and not on the session or the order of joins.
        QCOMPARE(bindingId(changes[0]), echoed[0]["id"].get<int64_t>());

        const Channel &channel = s.channels().at("realtime:feed");
        COMPARE_JSON(channel.claims["role"], Json("authenticated"));
        // The expiry comes from the token in the join, 5000, and not from the socket's 99999.
        QCOMPARE(channel.exp, int64_t(5000));
        QCOMPARE(channel.bindings[1].event, std::string("INSERT"));
        QCOMPARE(channel.bindings[0].filters.size(), size_t(1));
    }

    void joinWithoutTokenOrWithOpaqueKeyRunsWithTheSocketKey()
    {
        // The cast gives both list elements the same type; a bare `nullptr` beside a string
        // literal would not let the loop deduce one.
        for (const char *token : { static_cast<const char *>(nullptr), "sb_publishable_abc" }) {
            Session s = session(Version::V2, "tok:anon:7777");
            s.receive(joinFrame("realtime:a", "1", Json::array(), token), now);
            COMPARE_JSON(s.channels().at("realtime:a").claims["role"], Json("anon"));
            // 7777 is the socket token's expiry, so the channel takes over its lifetime as well as
            // its role.
            QCOMPARE(s.channels().at("realtime:a").exp, int64_t(7777));
        }
    }

    void joinRefusals_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("reason");
        QTest::newRow("expired") << "realtime:a"
                                 << "tok:authenticated:995"
                                 << "InvalidJWTToken: Token has expired 5 seconds ago";
        // Text without a known key prefix goes to the verifier and is refused, unlike the
        // "sb_publishable_" key above, which falls back to the socket's token.
        QTest::newRow("malformed") << "realtime:a"
                                   << "nonsense"
                                   << "MalformedJWT: The token provided is not a valid JWT";
        // The prefix alone is a topic of the right kind with an empty name, so it gets its own
        // reason instead of "unmatched topic".
        QTest::newRow("no name") << "realtime:"
                                 << "tok:anon:5000"
                                 << "TopicNameRequired: You must provide a topic name";
        QTest::newRow("other topic") << "room:a"
                                     << "tok:anon:5000"
                                     << "unmatched topic";
    }
    void joinRefusals()
    {
        QFETCH(QString, topic);
        QFETCH(QString, token);
        QFETCH(QString, reason);
        Session s = session();
        const std::string t = token.toStdString();
        const auto out = parsed(s.receive(joinFrame(topic.toStdString(), "1", Json::array(), t.c_str()), now).frames);
        QCOMPARE(out.size(), size_t(1));
        COMPARE_JSON(out[0][4]["status"], Json("error"));
        COMPARE_JSON(out[0][4]["response"]["reason"], Json(reason.toStdString()));
        // A refusal is still answered on the join, but must leave no channel that could later
        // expire or receive changes.
        QVERIFY(s.channels().empty());
    }

    // A bad binding doesn't refuse the join: the channel exists and each faulty binding carries
    // its own error text. The first fails on the operator `like`, the second because it has only
    // an event.
    void badBindingParamsAreKeptAsErrors()
    {
        Session s = session();
        const Json changes =
            Json::parse(R"([{"event":"*","schema":"public","table":"jobs","filter":"id=like.x"}, {"event":"*"}])");
        s.receive(joinFrame("realtime:a", "1", changes), now);
        const auto &bindings = s.channels().at("realtime:a").bindings;
        QCOMPARE(bindings[0].error, std::string(R"(Error parsing `filter` params: ["like", "x"])"));
        QVERIFY(!bindings[1].error.empty());
    }

    void pushToAnUnjoinedTopicIsUnmatched()
    {
        Session s = session();
        const auto out =
            parsed(s.receive(R"(["1","2","realtime:nope","access_token",{"access_token":"x"}])", now).frames);
        COMPARE_JSON(out[0][4], Json::parse(R"({"status":"error","response":{"reason":"unmatched topic"}})"));
    }

    void leaveRepliesThenClosesWithTheJoinRef()
    {
        Session s = session();
        s.receive(joinFrame("realtime:a", "4", Json::array()), now);
        const auto out = parsed(s.receive(R"(["4","9","realtime:a","phx_leave",{}])", now).frames);
        QCOMPARE(out.size(), size_t(2));
        COMPARE_JSON(out[0], Json::parse(R"(["4","9","realtime:a","phx_reply",{"status":"ok","response":{}}])"));
        // The reply answers the leave on its own ref "9", while the close that follows carries the
        // join ref "4" in both positions.
        COMPARE_JSON(out[1], Json::parse(R"(["4","4","realtime:a","phx_close",{}])"));
        QVERIFY(s.channels().empty());
    }

    void joiningAgainClosesTheOldChannelFirst()
    {
        Session s = session();
        s.receive(joinFrame("realtime:a", "1", Json::array()), now);
        const auto out = parsed(s.receive(joinFrame("realtime:a", "5", Json::array()), now).frames);
        QCOMPARE(out.size(), size_t(2));
        // The close bears the old ref "1" and comes before the new reply. In the other order a
        // client could take it for the end of the channel it has just joined.
        COMPARE_JSON(out[0], Json::parse(R"(["1","1","realtime:a","phx_close",{}])"));
        COMPARE_JSON(out[1][4]["status"], Json("ok"));
        COMPARE_JSON(s.channels().at("realtime:a").joinRef, Json("5"));
    }

    void accessTokenRenewsOrEndsTheChannel()
    {
        Session s = session();
        s.receive(joinFrame("realtime:a", "1", Json::array(), "tok:authenticated:2000"), now);
        // A fresh token moves the expiry on, silently.
        QVERIFY(s.receive(R"(["1","2","realtime:a","access_token",{"access_token":"tok:authenticated:3000"}])", now)
                    .frames.empty());
        // With one channel joined, the next expiry is that channel's own, so 3000 proves that the
        // new token replaced the 2000 from the join.
        QCOMPARE(*s.nextExpiry(), int64_t(3000));
        // Opaque keys are ignored.
        QVERIFY(s.receive(R"(["1","3","realtime:a","access_token",{"access_token":"sb_publishable_x"}])", now)
                    .frames.empty());
        // An expired one closes the channel as the service does.
        const auto out = parsed(
            s.receive(R"(["1","4","realtime:a","access_token",{"access_token":"tok:authenticated:990"}])", now).frames);
        // The reason goes out first as a `system` frame without refs, then the close with the join
        // ref. The age is 1000 - 990 = 10 seconds, and `channel` is the topic without its
        // "realtime:" prefix.
        QCOMPARE(out.size(), size_t(2));
        COMPARE_JSON(out[0],
            Json::parse(
                R"([null,null,"realtime:a","system",{"extension":"system","status":"error","message":"Token has expired 10 seconds ago","channel":"a"}])"));
        COMPARE_JSON(out[1], Json::parse(R"(["1","1","realtime:a","phx_close",{}])"));
        QVERIFY(s.channels().empty());
    }

    void expiredChannelsAreClosed()
    {
        // These joins are written out because `joinFrame` makes V2 arrays only. They also carry no
        // `config`, which a join may leave out.
        Session s = session(Version::V1);
        s.receive(
            R"({"topic":"realtime:a","event":"phx_join","payload":{"access_token":"tok:authenticated:1010"},"ref":"1","join_ref":"1"})",
            now);
        s.receive(
            R"({"topic":"realtime:b","event":"phx_join","payload":{"access_token":"tok:authenticated:1100"},"ref":"2","join_ref":"2"})",
            now);
        // The earliest of the two expiries, 1010 before 1100.
        QCOMPARE(*s.nextExpiry(), int64_t(1010));
        QVERIFY(s.expire(1009).empty());
        // A token is expired from its `exp` second on.
        const auto out = parsed(s.expire(1010));
        QCOMPARE(out.size(), size_t(2));
        COMPARE_JSON(out[0]["event"], Json("system"));
        COMPARE_JSON(out[0]["payload"]["message"], Json("Token has expired 0 seconds ago"));
        // V1 has no join ref field in server frames, so the close carries the join ref "1" as its
        // `ref`.
        COMPARE_JSON(out[1], Json::parse(R"({"topic":"realtime:a","event":"phx_close","payload":{},"ref":"1"})"));
        // Only the channel whose token ran out is closed; the other stays, and its 1100 becomes
        // the next expiry.
        QCOMPARE(s.channels().size(), size_t(1));
        QCOMPARE(*s.nextExpiry(), int64_t(1100));
    }

    void filtersParse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "col op value; ..." or "!" + error
        // No text means no filters, which is a valid empty list and not an error.
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("eq") << "user_id=eq.abc"
                            << "user_id eq abc";
        // The operator ends at the first dot, so "gte.1.5" gives `gte` and the value 1.5.
        QTest::newRow("dot in value") << "price=gte.1.5"
                                      << "price gte 1.5";
        QTest::newRow("in") << "status=in.(queued,working)"
                            << "status in {queued,working}";
        // Commas separate filters except inside parentheses, and the space after a comma is
        // dropped. The parentheses of an `in` list come out as braces.
        QTest::newRow("two") << "a=eq.1, status=in.(x,y),b=lt.2"
                             << "a eq 1; status in {x,y}; b lt 2";
        QTest::newRow("unsupported op") << "subject=like.hey"
                                        << R"(!Error parsing `filter` params: ["like", "hey"])";
        // Without a column and operator to split off, the error lists the whole text as its single
        // element.
        QTest::newRow("undefined") << "undefined"
                                   << R"(!Error parsing `filter` params: ["undefined"])";
        QTest::newRow("in without parens")
            << "id=in.1,2"
            << "!Error parsing `filter` params: `in` filter value must be wrapped by parentheses";
        QTest::newRow("empty segment")
            << "a=eq.1,,b=eq.2"
            << "!Error parsing `filter` params: filter must not contain empty segments (check for extra commas)";
    }
    void filtersParse()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        std::string why;
        const auto filters = parseFilters(text.toStdString(), &why);
        if (expected.startsWith(u'!')) {
            QVERIFY(!filters);
            // `mid(1)` drops the "!" that marks a row as an expected error.
            QCOMPARE(QString::fromStdString(why), expected.mid(1));
            return;
        }
        QVERIFY2(filters, why.c_str());
        QStringList parts;
        for (const auto &f : *filters)
            parts << QString::fromStdString(f.column + " " + f.op + " " + f.value);
        QCOMPARE(parts.join(u"; "), expected);
    }
};

QTEST_GUILESS_MAIN(TestRealtimePhoenix)
#include "tst_realtime_phoenix.moc"
