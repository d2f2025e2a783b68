// The REST endpoint as the clients use it: filters, order, limit, inserts, upserts, updates and
// deletes under row-level security, with hostile values and bad input answered as the service does.

#include "jwt.h"
#include "localbase_fixture.h"

#include <QDateTime>
#include <QTest>
#include <QUrl>

#include <memory>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// QCOMPARE cannot show JSON values: compare their text.
#define JCOMPARE(actual, expected)                                                                                     \
    QCOMPARE(QString::fromStdString(nlohmann::ordered_json(actual).dump()),                                            \
        QString::fromStdString(nlohmann::ordered_json(expected).dump()))

namespace {

// The result goes into a Bearer header as raw bytes. The session must hold access_token as a
// string: it is const, so nlohmann's operator[] does not insert a missing key, and get throws on
// another type.
QByteArray tokenOf(const json &session)
{
    return QByteArray::fromStdString(session["access_token"].get<std::string>());
}

// Keeps the reply's row order, so a comparison with the result checks sorting as well as
// selection. Anything but an array, such as an error object, gives an empty list; a caller that
// expects no rows must therefore check the status too. A row without the key shows as "?".
QStringList transcripts(const json &rows)
{
    QStringList out;
    if (rows.is_array())
        for (const auto &row : rows)
            out.append(QString::fromStdString(row.value("transcript", std::string("?"))));
    return out;
}

// For one value or name, not a whole query: it also encodes the characters that divide a URL, so a
// quote, comma, & or + inside the text cannot end the parameter. A space becomes %20, while
// letters, digits and "-._~" stay as they are.
QString encoded(const QString &text)
{
    return QString::fromUtf8(QUrl::toPercentEncoding(text));
}

} // namespace

// All tests share one backend and two users. Alice's four jobs from initTestCase are the stock
// that later tests count and filter, so a test that adds jobs for her deletes them again. Qt Test
// runs the slots in the order of their declaration, and one update is left in place, so moving a
// test can change what another one finds.
class TestLocalbaseRest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<LocalbaseFixture>();
        QVERIFY2(m_backend->isReady(), qPrintable(m_backend->error()));
        // Both users must exist before the first insert: the rows below name no owner, so the
        // token they are sent with decides whose they are.
        m_alice = tokenOf(m_backend->signUp(u"alice@example.com"_s, u"password1"_s));
        m_bob = tokenOf(m_backend->signUp(u"bob@example.com"_s, u"password1"_s));
        // Each row serves certain filters: one has a null kind, one has commas and brackets in its
        // text, one starts with a capital. The times lie a day apart, so ordering by created_at
        // has a single right answer. draft_to holds null, a string and a number to cover its JSON
        // forms.
        const auto made = m_backend->sendAs(m_alice, "POST", u"/rest/v1/jobs"_s, R"json([
            {"transcript":"one","status":"queued","kind":null,"created_at":"2026-01-01T10:00:00Z","draft_to":null},
            {"transcript":"two","status":"drafted","kind":"email","created_at":"2026-01-02T10:00:00Z","draft_to":["a@x.org"]},
            {"transcript":"three, with (commas)","status":"sent","kind":"text","created_at":"2026-01-03T10:00:00Z","draft_to":[447700900123]},
            {"transcript":"Four","status":"failed","kind":"answer","created_at":"2026-01-04T10:00:00Z","draft_to":null}])json");
        // No return=representation was asked for, so a successful insert answers 201 with nothing
        // in the body.
        QCOMPARE(made.status, 201);
        QVERIFY(made.body.isEmpty());
        // Gives Bob a row of his own, so that a leak between the users would show in either
        // direction.
        QCOMPARE(m_backend->sendAs(m_bob, "POST", u"/rest/v1/jobs"_s, R"({"transcript":"bobs"})").status, 201);
    }

    void cleanupTestCase() { m_backend.reset(); }

    void filtersOrderAndLimitChooseTheRows_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        // Most rows extend this query. The fixed order matters because a database promises no row
        // order without one; the two tests of null ordering bring their own.
        const QString base = u"select=transcript&order=created_at.asc"_s;
        QTest::newRow("eq") << base + u"&status=eq.drafted"_s << QStringList{ u"two"_s };
        QTest::newRow("neq") << base + u"&status=neq.queued"_s
                             << QStringList{ u"two"_s, u"three, with (commas)"_s, u"Four"_s };
        // Both conditions must hold, although the parameter name repeats. Noon on 1 January leaves
        // out "one" at 10:00, and the upper bound is exactly the time of "three", which lte keeps.
        QTest::newRow("gt and lte on one column")
            << base + u"&created_at=gt.2026-01-01T12:00:00Z&created_at=lte.2026-01-03T10:00:00Z"_s
            << QStringList{ u"two"_s, u"three, with (commas)"_s };
        // The bound equals the row's own created_at, so a strict comparison would return nothing.
        QTest::newRow("gte lt") << base + u"&created_at=gte.2026-01-04T10:00:00Z"_s << QStringList{ u"Four"_s };
        QTest::newRow("lt") << base + u"&created_at=lt.2026-01-02T00:00:00Z"_s << QStringList{ u"one"_s };
        QTest::newRow("is null") << base + u"&kind=is.null"_s << QStringList{ u"one"_s };
        // Three rows have a kind; after sorting by time the limit keeps the first of them, "two".
        QTest::newRow("not is null") << base + u"&kind=not.is.null&limit=1"_s << QStringList{ u"two"_s };
        QTest::newRow("in, bare items") << base + u"&status=in.(queued,sent)"_s
                                        << QStringList{ u"one"_s, u"three, with (commas)"_s };
        // Inside quotes the comma and brackets belong to the item; bare, the text would split at
        // its comma. The list names "three" first, but the reply follows the order parameter and
        // starts with "one".
        QTest::newRow("in, quoted items")
            << base + u"&transcript=in."_s + encoded(u"(\"three, with (commas)\",\"one\")"_s)
            << QStringList{ u"one"_s, u"three, with (commas)"_s };
        // An empty list is valid and matches nothing: 200 with no rows, not a syntax error.
        QTest::newRow("in, empty list") << base + u"&status=in.()"_s << QStringList{};
        // The star is the URL's form of the SQL wildcard %. Ignoring case, f* fits only "Four";
        // the like row below uses the same pattern and finds nothing.
        QTest::newRow("ilike") << base + u"&transcript=ilike.f*"_s << QStringList{ u"Four"_s };
        QTest::newRow("like is case-sensitive") << base + u"&transcript=like.f*"_s << QStringList{};
        // The kinds sort downwards as text, email, answer, which gives "three", "two", "Four"; the
        // null kind of "one" comes last only because nullslast says so, as PostgreSQL puts nulls
        // first when descending.
        QTest::newRow("desc nulls last") << u"select=transcript&order=kind.desc.nullslast"_s
                                         << QStringList{ u"three, with (commas)"_s, u"two"_s, u"Four"_s, u"one"_s };
        QTest::newRow("asc nulls first") << u"select=transcript&order=kind.asc.nullsfirst"_s
                                         << QStringList{ u"one"_s, u"Four"_s, u"two"_s, u"three, with (commas)"_s };
        // Sorting comes first, then the offset skips "one", then the limit takes two of the three
        // rows left.
        QTest::newRow("limit and offset")
            << base + u"&limit=2&offset=1"_s << QStringList{ u"two"_s, u"three, with (commas)"_s };
        // %2B must arrive as a plus, so the value sought is "one+", which no row has. If the plus
        // were lost, "one" would match.
        QTest::newRow("value with plus encoded") << base + u"&transcript=eq.one%2B"_s << QStringList{};
    }

    void filtersOrderAndLimitChooseTheRows()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const auto reply = m_backend->sendAs(m_alice, "GET", u"/rest/v1/jobs?"_s + query);
        // Checked before the rows, because transcripts() turns an error object into an empty list,
        // which would satisfy the cases that expect none.
        QCOMPARE(reply.status, 200);
        QCOMPARE(transcripts(reply.json()), expected);
    }

    void valuesComeBackInTheDatabasesJsonForms()
    {
        const auto reply = m_backend->sendAs(m_alice,
            "GET",
            u"/rest/v1/jobs?select=created_at,draft_to,status&transcript=like.three*"_s,
            {},
            { { "Accept-Profile", "public" } });
        QCOMPARE(reply.status, 200);
        // One row, at index 0 of the result; the star stands for a total that was not asked for.
        QCOMPARE(reply.headers.value("content-range"), QByteArray("0-0/*"));
        const json row = reply.json()[0];
        // Sent with Z, the time comes back with a numeric offset. JCOMPARE compares text, so the
        // two spellings would not be equal.
        JCOMPARE(row["created_at"], "2026-01-03T10:00:00+00:00");
        // The number must stay a JSON number with all its digits; it is too large for 32 bits.
        JCOMPARE(row["draft_to"], json::array({ 447700900123 }));
        QCOMPARE(json(row).size(), 3u);
    }

    // The expected status depends on where the text stands. As a value it is compared or passed
    // on, giving 200. Where a column, an order or a limit belongs it is refused with 400, and as
    // the name of a table or function it is simply not found, 404. A NUL is the exception among
    // the values.
    void hostileValuesAreOnlyEverData_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        // Closes a quoted SQL literal and starts a second statement, which has an effect only if
        // the value is pasted into the SQL text.
        const QString drop = encoded(u"'; drop table public.jobs; --"_s);
        QTest::newRow("filter value") << QByteArray("GET") << u"/rest/v1/jobs?transcript=eq."_s + drop << QByteArray()
                                      << 200;
        // Only the item is encoded, not the list's own brackets. Decoded, the filter reads in.(a")
        // or (1=1), which must remain a list and not become a second condition.
        QTest::newRow("in item") << QByteArray("GET")
                                 << u"/rest/v1/jobs?status=in.("_s + encoded(u"a\") or (1=1"_s) + u")"_s << QByteArray()
                                 << 200;
        QTest::newRow("column name") << QByteArray("GET")
                                     << u"/rest/v1/jobs?"_s + encoded(u"id\" is not null or \"x"_s) + u"=eq.1"_s
                                     << QByteArray() << 400;
        QTest::newRow("select list") << QByteArray("GET") << u"/rest/v1/jobs?select="_s + encoded(u"id,(select 1)"_s)
                                     << QByteArray() << 400;
        QTest::newRow("order") << QByteArray("GET")
                               << u"/rest/v1/jobs?order="_s + encoded(u"created_at;drop table jobs"_s) << QByteArray()
                               << 400;
        QTest::newRow("limit") << QByteArray("GET") << u"/rest/v1/jobs?limit="_s + encoded(u"1; drop table jobs"_s)
                               << QByteArray() << 400;
        QTest::newRow("table") << QByteArray("GET") << u"/rest/v1/"_s + encoded(u"jobs; drop table jobs"_s)
                               << QByteArray() << 404;
        // The dot must not work as a schema separator: the whole text is taken as one table name,
        // and no such table is found.
        QTest::newRow("other schema") << QByteArray("GET") << u"/rest/v1/"_s + encoded(u"auth.users"_s) << QByteArray()
                                      << 404;
        // PostgreSQL text cannot hold a NUL, so this value is refused instead of being cut off at
        // "a".
        QTest::newRow("nul in value") << QByteArray("GET") << u"/rest/v1/jobs?transcript=eq.a%00b"_s << QByteArray()
                                      << 400;
        QTest::newRow("body key") << QByteArray("POST") << u"/rest/v1/jobs"_s
                                  << QByteArray("{\"transcript\\\") values ('x'); drop table jobs; --\":\"x\"}") << 400;
        // Functions are looked up by name together with their argument names, so an unknown
        // argument gives 404, as an unknown function does. The same kind of text as an argument's
        // value, in the next row, is plain data.
        QTest::newRow("rpc argument name")
            << QByteArray("POST") << u"/rest/v1/rpc/claim_next"_s
            << QByteArray("{\"want\":\"queued\",\"becomes => 'x'); drop table jobs; --\":\"x\"}") << 404;
        QTest::newRow("rpc argument value")
            << QByteArray("POST") << u"/rest/v1/rpc/claim_next"_s
            << QByteArray("{\"want\":\"x'); drop table jobs; --\",\"becomes\":\"y\"}") << 200;
        QTest::newRow("function name") << QByteArray("POST") << u"/rest/v1/rpc/"_s + encoded(u"claim_next\"(); drop"_s)
                                       << QByteArray("{}") << 404;
        // The test sends merge-duplicates with every request, so here the column list belongs to a
        // real upsert.
        QTest::newRow("on_conflict") << QByteArray(
            "POST") << u"/rest/v1/macs?on_conflict="_s + encoded(u"name) do nothing; drop table jobs; --"_s)
                                     << QByteArray(R"({"name":"m"})") << 400;
    }

    void hostileValuesAreOnlyEverData()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const auto reply =
            m_backend->sendAs(m_alice, method, path, body, { { "Prefer", "resolution=merge-duplicates" } });
        QCOMPARE(reply.status, status);
        if (status >= 400) {
            // The object is const, so contains must come before the lookup of code; the && keeps
            // that order.
            const json error = reply.json();
            QVERIFY2(error.contains("code") && error["code"].is_string() && error["message"].is_string(),
                reply.body.constData());
        }
        // Runs after accepted and refused requests alike, since a 200 alone would not show that
        // the table survived. The count of 4 relies on no earlier test having left jobs behind for
        // Alice.
        const auto all = m_backend->sendAs(m_alice, "GET", u"/rest/v1/jobs?select=transcript"_s);
        QCOMPARE(all.status, 200);
        QCOMPARE(int(all.json().size()), 4);
    }

    void hostileTextIsStoredAsItWasSent()
    {
        // Mixes SQL quoting, a comment mark, JSON's own quote and backslash, and characters of two
        // and four bytes in UTF-8, so a mistake in any layer of escaping changes the text.
        const QString nasty = u"'); drop table jobs; -- \"quoted\" \\ back ünïcode 💬"_s;
        const json body{ { "transcript", nasty.toStdString() }, { "status", "hostile" } };
        // On an insert, select chooses the columns of the returned rows; it does not filter.
        const auto made = m_backend->sendAs(m_alice,
            "POST",
            u"/rest/v1/jobs?select=transcript"_s,
            QByteArray::fromStdString(body.dump()),
            { { "Prefer", "return=representation" } });
        QCOMPARE(made.status, 201);
        JCOMPARE(made.json()[0]["transcript"].get<std::string>(), nasty.toStdString());
        // The insert carried the text in JSON, this request carries it in the URL. The row is
        // found only if both ways decode to the same characters.
        const auto found =
            m_backend->sendAs(m_alice, "GET", u"/rest/v1/jobs?select=transcript&transcript=eq."_s + encoded(nasty));
        QCOMPARE(transcripts(found.json()), QStringList{ nasty });
        // Brings Alice back to four jobs; the status marks the row so that its text need not be
        // repeated.
        QCOMPARE(m_backend->sendAs(m_alice, "DELETE", u"/rest/v1/jobs?status=eq.hostile"_s).status, 204);
    }

    // Row-level security hides other users' rows from reads, updates and deletes without an error,
    // so those succeed with nothing found. Only an insert has a row to refuse.
    void rowsBelongToTheirUser()
    {
        const auto bobSees = m_backend->sendAs(m_bob, "GET", u"/rest/v1/jobs?select=transcript"_s);
        QCOMPARE(transcripts(bobSees.json()), QStringList{ u"bobs"_s });
        // No user token is sent. The reader without an account gets an empty list and 200, not
        // 401.
        const auto anonSees = m_backend->send("GET", u"/rest/v1/jobs?select=transcript"_s);
        QCOMPARE(anonSees.status, 200);
        JCOMPARE(anonSees.json(), json::array());
        // Changing someone else's rows changes nothing and is not an error.
        const auto patch = m_backend->sendAs(m_bob, "PATCH", u"/rest/v1/jobs?transcript=eq.one"_s, R"({"status":"x"})");
        QCOMPARE(patch.status, 204);
        // With the representation asked for, a delete answers 200 and lists the deleted rows; the
        // empty array shows there were none.
        const auto del = m_backend->sendAs(
            m_bob, "DELETE", u"/rest/v1/jobs?transcript=eq.one"_s, {}, { { "Prefer", "return=representation" } });
        QCOMPARE(del.status, 200);
        JCOMPARE(del.json(), json::array());
        // Alice has to look, because Bob's own reads would not show the row whether or not it had
        // changed.
        const auto still = m_backend->sendAs(m_alice, "GET", u"/rest/v1/jobs?select=status&transcript=eq.one"_s);
        JCOMPARE(still.json(), json::parse(R"([{"status":"queued"}])"));
        // Inserting a row for someone else is refused by the policy.
        const auto forged = m_backend->sendAs(m_bob,
            "POST",
            u"/rest/v1/jobs"_s,
            R"({"transcript":"x","user_id":"00000000-0000-0000-0000-000000000001"})");
        // 42501 is PostgreSQL's code for insufficient privilege. It becomes 403 for a signed-in
        // user, but 401 for the anonymous insert below, where signing in could help.
        QCOMPARE(forged.status, 403);
        JCOMPARE(forged.json()["code"], "42501");
        const auto anonInsert = m_backend->send("POST", u"/rest/v1/jobs"_s, R"({"transcript":"x"})");
        QCOMPARE(anonInsert.status, 401);
    }

    void updateAndDeleteNeedAFilterAndAnswerAsAsked()
    {
        // Without a filter the change would reach every row the user may update, so it is refused
        // before anything is written. The DELETE below is held to the same rule.
        const auto unfiltered = m_backend->sendAs(m_alice, "PATCH", u"/rest/v1/jobs"_s, R"({"status":"x"})");
        QCOMPARE(unfiltered.status, 400);
        JCOMPARE(unfiltered.json()["code"], "21000");
        QCOMPARE(m_backend->sendAs(m_alice, "DELETE", u"/rest/v1/jobs"_s).status, 400);
        // Only transcript filters here; select picks the returned columns. The new status of "two"
        // is not put back, so this test must stay after the one that looks for status "drafted".
        const auto changed = m_backend->sendAs(m_alice,
            "PATCH",
            u"/rest/v1/jobs?transcript=eq.two&select=status,draft_to"_s,
            R"({"status":"send_requested","draft_to":["b@y.org"]})",
            { { "Prefer", "return=representation" } });
        QCOMPARE(changed.status, 200);
        JCOMPARE(changed.json(), json::parse(R"([{"status":"send_requested","draft_to":["b@y.org"]}])"));
        // A filter that matches no row still counts as one: the update succeeds and changes
        // nothing.
        const auto none =
            m_backend->sendAs(m_alice, "PATCH", u"/rest/v1/jobs?transcript=eq.nothing"_s, R"({"status":"x"})");
        QCOMPARE(none.status, 204);
    }

    void upsertMergesOnThePrimaryKeyWhenNoneIsNamed()
    {
        // The rows below name their owner explicitly, so the test needs Alice's id and asks the
        // auth endpoint for it.
        const json me = m_backend->sendAs(m_alice, "GET", u"/auth/v1/user"_s).json();
        const std::string uid = me["id"].get<std::string>();
        const json first{ { "user_id", uid },
            { "name", "Studio Mac" },
            { "last_seen", "2026-02-01T10:00:00.123456Z" },
            { "claude_ok", true },
            { "mail_ok", false } };
        const LocalbaseFixture::Headers merge{ { "Prefer", "resolution=merge-duplicates" } };
        // No on_conflict is sent, so the primary key decides what counts as a duplicate. The first
        // upsert finds none and answers 201, as a plain insert does.
        QCOMPARE(m_backend->sendAs(m_alice, "POST", u"/rest/v1/macs"_s, QByteArray::fromStdString(first.dump()), merge)
                     .status,
            201);
        json second = first;
        second["mail_ok"] = true;
        const auto again = m_backend->sendAs(m_alice,
            "POST",
            u"/rest/v1/macs"_s,
            QByteArray::fromStdString(second.dump()),
            { { "Prefer", "resolution=merge-duplicates,return=representation" } });
        // 200 instead of 201 tells the client that the row was merged into an existing one.
        QCOMPARE(again.status, 200);
        JCOMPARE(again.json()[0]["mail_ok"], true);
        // All six decimals of the seconds must survive; rounding to milliseconds would give .123.
        JCOMPARE(again.json()[0]["last_seen"], "2026-02-01T10:00:00.123456+00:00");
        // Sends the first version again, with mail_ok false. The answer is 201 although nothing is
        // written; the read that follows still finds true, so the stored row was left alone.
        const auto ignored = m_backend->sendAs(m_alice,
            "POST",
            u"/rest/v1/macs"_s,
            QByteArray::fromStdString(first.dump()),
            { { "Prefer", "resolution=ignore-duplicates" } });
        QCOMPARE(ignored.status, 201);
        const auto rows = m_backend->sendAs(m_alice, "GET", u"/rest/v1/macs?select=name,mail_ok"_s);
        JCOMPARE(rows.json(), json::parse(R"([{"name":"Studio Mac","mail_ok":true}])"));
    }

    void missingKeysTakeTheDefaultOnlyWhenAsked()
    {
        const QByteArray rows = R"([{"transcript":"d1","status":"working"},{"transcript":"d2"}])";
        // The columns parameter names status for both rows, so "d2", which has no such key, gets
        // null instead of the column's default. The %22 are the double quotes around the names.
        const auto nulls =
            m_backend->sendAs(m_alice, "POST", u"/rest/v1/jobs?columns=%22transcript%22,%22status%22"_s, rows);
        QCOMPARE(nulls.status, 400);
        JCOMPARE(nulls.json()["code"], "23502"); // status may not be null
        // Now the missing status of "d2" becomes "queued", the default. The space after the comma
        // in Prefer is deliberate variety: the upsert test writes its list without one, and both
        // must be understood.
        const auto defaults = m_backend->sendAs(m_alice,
            "POST",
            u"/rest/v1/jobs?select=transcript,status"_s,
            rows,
            { { "Prefer", "missing=default, return=representation" } });
        QCOMPARE(defaults.status, 201);
        JCOMPARE(defaults.json(),
            json::parse(R"([{"transcript":"d1","status":"working"},{"transcript":"d2","status":"queued"}])"));
        QCOMPARE(m_backend->sendAs(m_alice, "DELETE", u"/rest/v1/jobs?transcript=in.(d1,d2)"_s).status, 204);
    }

    void badInputGetsTheServicesAnswer_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("token"); // "none": no Authorization header
        QTest::addColumn<QByteArray>("apikey"); // empty: the publishable key
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        const QByteArray alice = m_alice;
        // Signed with the right secret, so that its age, a minute past exp, is the only reason to
        // refuse it. That gives PGRST303, where a bad signature gives PGRST301.
        json expiredClaims{ { "sub", "00000000-0000-0000-0000-000000000001" },
            { "role", "authenticated" },
            { "exp", QDateTime::currentSecsSinceEpoch() - 60 } };
        const QByteArray expired = signJwt(expiredClaims, LocalbaseFixture::defaultJwtSecret());
        // Claims the powerful role under a wrong secret: the signature has to be checked before
        // the role counts.
        const QByteArray forged = signJwt(json{ { "role", "service_role" } }, "not the secret");
        QTest::newRow("malformed json") << QByteArray("POST") << u"/rest/v1/jobs"_s << QByteArray("{\"transcript\":")
                                        << alice << QByteArray() << 400 << u"PGRST102"_s;
        QTest::newRow("unknown column in body")
            << QByteArray("POST") << u"/rest/v1/jobs"_s << QByteArray(R"({"nope":1})") << alice << QByteArray() << 400
            << u"PGRST204"_s;
        // The same mistake has two codes: an unknown column in a filter is reported with
        // PostgreSQL's 42703, one in the body with the service's PGRST204.
        QTest::newRow("unknown column in filter") << QByteArray("GET") << u"/rest/v1/jobs?nope=eq.1"_s << QByteArray()
                                                  << alice << QByteArray() << 400 << u"42703"_s;
        QTest::newRow("unknown operator") << QByteArray("GET") << u"/rest/v1/jobs?status=approx.1"_s << QByteArray()
                                          << alice << QByteArray() << 400 << u"PGRST100"_s;
        QTest::newRow("bad uuid") << QByteArray("GET") << u"/rest/v1/jobs?id=eq.not-a-uuid"_s << QByteArray() << alice
                                  << QByteArray() << 400 << u"22P02"_s;
        QTest::newRow("unknown table") << QByteArray("GET") << u"/rest/v1/nothing"_s << QByteArray() << alice
                                       << QByteArray() << 404 << u"PGRST205"_s;
        QTest::newRow("unknown function") << QByteArray("POST") << u"/rest/v1/rpc/nothing"_s << QByteArray("{}")
                                          << alice << QByteArray() << 404 << u"PGRST202"_s;
        QTest::newRow("unknown schema") << QByteArray("GET") << u"/rest/v1/jobs"_s << QByteArray() << alice
                                        << QByteArray() << 406 << u"PGRST106"_s;
        QTest::newRow("malformed jwt") << QByteArray("GET") << u"/rest/v1/jobs"_s << QByteArray()
                                       << QByteArray("abc.def") << QByteArray() << 401 << u"PGRST301"_s;
        QTest::newRow("jwt signed elsewhere") << QByteArray("GET") << u"/rest/v1/jobs"_s << QByteArray() << forged
                                              << QByteArray() << 401 << u"PGRST301"_s;
        QTest::newRow("expired jwt") << QByteArray("GET") << u"/rest/v1/jobs"_s << QByteArray() << expired
                                     << QByteArray() << 401 << u"PGRST303"_s;
        // The "-" makes the test send an empty apikey header. The code stays empty here because
        // such a refusal is only checked for a message.
        QTest::newRow("no api key") << QByteArray("GET") << u"/rest/v1/jobs"_s << QByteArray() << QByteArray("none")
                                    << QByteArray("-") << 401 << QString();
        QTest::newRow("wrong api key") << QByteArray("GET") << u"/rest/v1/jobs"_s << QByteArray() << QByteArray("none")
                                       << QByteArray("sb_publishable_wrong") << 401 << QString();
        QTest::newRow("singular of no rows") << QByteArray("GET") << u"/rest/v1/jobs?transcript=eq.nothing"_s
                                             << QByteArray() << alice << QByteArray() << 406 << u"PGRST116"_s;
    }

    void badInputGetsTheServicesAnswer()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, apikey);
        QFETCH(int, status);
        QFETCH(QString, code);
        LocalbaseFixture::Headers headers;
        if (token != "none")
            headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer " + token)));
        if (apikey == "-")
            headers.append(qMakePair(QByteArray("apikey"), QByteArray(QByteArray())));
        else if (!apikey.isEmpty())
            headers.append(qMakePair(QByteArray("apikey"), QByteArray(apikey)));
        // These two cases need a header that the table has no column for, so they are picked out
        // by their tag. Renaming a tag in the data function without changing it here would send
        // the request without its header.
        if (QByteArray(QTest::currentDataTag()) == "unknown schema")
            headers.append(qMakePair(QByteArray("Accept-Profile"), QByteArray("private")));
        // Asks for one bare object instead of an array, which zero rows cannot satisfy, hence 406.
        if (QByteArray(QTest::currentDataTag()) == "singular of no rows")
            headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/vnd.pgrst.object+json")));
        const auto reply = m_backend->send(method, path, body, headers);
        QCOMPARE(reply.status, status);
        // The empty default makes a reply without a code fail the comparison instead of throwing.
        if (!code.isEmpty())
            QCOMPARE(QString::fromStdString(reply.json().value("code", std::string())), code);
        else
            QVERIFY(reply.json()["message"].is_string());
    }

    void aBodyOverOneMegabyteIsRefusedAndTheServerCarriesOn()
    {
        // The JSON around the text takes 17 bytes, so the body is 1048576 + 10 + 17 = 1048603
        // bytes, 27 over the limit.
        const QByteArray big = "{\"transcript\":\"" + QByteArray(1024 * 1024 + 10, 'x') + "\"}";
        const auto refused = m_backend->sendAs(m_alice, "POST", u"/rest/v1/jobs"_s, big);
        QCOMPARE(refused.status, 413);
        // Here the JSON takes 32 bytes: 1048576 - 40 + 32 = 1048568, 8 under the limit. The limit
        // therefore counts the whole body, and the pair would notice if it moved by more than a
        // few bytes.
        const QByteArray justUnder =
            "{\"transcript\":\"" + QByteArray(1024 * 1024 - 40, 'y') + "\",\"status\":\"big\"}";
        QCOMPARE(m_backend->sendAs(m_alice, "POST", u"/rest/v1/jobs"_s, justUnder).status, 201);
        QCOMPARE(m_backend->sendAs(m_alice, "DELETE", u"/rest/v1/jobs?status=eq.big"_s).status, 204);
    }

private:
    // A pointer, so that the backend starts in initTestCase, where a failure can be reported, and
    // not when the test object is constructed.
    std::unique_ptr<LocalbaseFixture> m_backend;
    QByteArray m_alice;
    QByteArray m_bob;
};

// Needs no GUI, only a QCoreApplication. The moc file is included below because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLocalbaseRest)
#include "tst_localbase_rest.moc"
