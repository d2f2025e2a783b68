/*
 * Checks how chained Query calls turn into an HTTP request: verb, path, query string, headers and
 * body. Queries are built with a null client and turned into a request by request(), so nothing is
 * sent. The main test is a table whose rows hold the expected wire form and pick their query by
 * number; two smaller tests cover inserts of several rows and execution without a client.
 */
#include "backend/query.h"

#include <QTest>
#include <QUrlQuery>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

class TestQuery : public QObject
{
    Q_OBJECT
private:
    // Compares names exactly, including case, and returns the first match. A missing header gives
    // an empty string, which is how the rows state that no Prefer header is sent.
    static QString header(const Query::Request &r, const QByteArray &name)
    {
        for (const auto &[n, v] : r.headers)
            if (n == name)
                return QString::fromUtf8(v);
        return {};
    }

private Q_SLOTS:
    void buildsTheWireForm_data()
    {
        // An index into the `queries` list in buildsTheWireForm; a query added or moved there
        // needs its row's number changed too.
        QTest::addColumn<int>("which");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("prefer");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("select ordered") << 0 << QByteArray("GET") << u"/senders"_s
                                        << u"select=*&order=position.desc.nullslast"_s << QString() << QByteArray();
        // A bare "+" in a query string can be read as a space, so "a+b c" has to go out as
        // a%2Bb%20c. The parts keep the order of the calls, with the limit at the end.
        QTest::newRow("select filtered, limited")
            << 1 << QByteArray("GET") << u"/jobs"_s
            << u"select=ask_reply&id=eq.a%2Bb%20c&created_at=gt.2024-01-01T00%3A00%3A00Z&limit=1"_s << QString()
            << QByteArray();
        // Both filters must appear: leaving one out would change more rows than meant.
        QTest::newRow("update by id") << 2 << QByteArray("PATCH") << u"/jobs"_s << u"id=eq.7&status=eq.drafted"_s
                                      << QString() << QByteArray(R"({"status":"discarded"})");
        // An upsert is a POST like an insert; the Prefer header alone tells the server to merge
        // with existing rows.
        QTest::newRow("upsert merges") << 3 << QByteArray("POST") << u"/macs"_s << QString()
                                       << u"resolution=merge-duplicates"_s
                                       << QByteArray(R"({"name":"Mac","claude_ok":true})");
        // Calling select() after insert() asks for the new rows back. The spaces around " id " are
        // trimmed.
        QTest::newRow("insert returning rows") << 4 << QByteArray("POST") << u"/senders"_s << u"select=id"_s
                                               << u"return=representation"_s << QByteArray(R"({"address":"a@b.c"})");
        QTest::newRow("delete by id") << 5 << QByteArray("DELETE") << u"/senders"_s << u"id=eq.9"_s << QString()
                                      << QByteArray();
        QTest::newRow("rpc") << 6 << QByteArray("POST") << u"/rpc/claim_next"_s << QString() << QString()
                             << QByteArray(R"({"want":"queued","becomes":"working"})");
        // Decoded, the filter reads in.(queued,"a,b",3): only the value with a comma is quoted, as
        // the comma would otherwise split it in two.
        QTest::newRow("in list quotes punctuation")
            << 7 << QByteArray("GET") << u"/jobs"_s << u"select=*&status=in.%28queued%2C%22a%2Cb%22%2C3%29"_s
            << QString() << QByteArray();
    }
    void buildsTheWireForm()
    {
        QFETCH(int, which);
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QString, prefer);
        QFETCH(QByteArray, body);
        // The whole list is built for every row, and `which` picks one. A null client is fine
        // because request() only describes the call.
        const std::vector<Query> queries = {
            Query(nullptr, u"senders"_s).select().order(u"position"_s, true, true),
            Query(nullptr, u"jobs"_s)
                .select(u"ask_reply"_s)
                .eq(u"id"_s, "a+b c")
                .gt(u"created_at"_s, "2024-01-01T00:00:00Z")
                .limit(1),
            Query(nullptr, u"jobs"_s).update({ { "status", "discarded" } }).eq(u"id"_s, 7).eq(u"status"_s, "drafted"),
            Query(nullptr, u"macs"_s).upsert({ { "name", "Mac" }, { "claude_ok", true } }),
            Query(nullptr, u"senders"_s).insert({ { "address", "a@b.c" } }).select(u" id "_s),
            Query(nullptr, u"senders"_s).remove().eq(u"id"_s, "9"),
            Query::rpc(nullptr, u"claim_next"_s, { { "want", "queued" }, { "becomes", "working" } }),
            Query(nullptr, u"jobs"_s).select().in(u"status"_s, json::array({ "queued", "a,b", 3 })),
        };
        const auto r = queries[which].request();
        QCOMPARE(r.verb, verb);
        QCOMPARE(r.path, path);
        QCOMPARE(r.query, query);
        QCOMPARE(header(r, "Prefer"), prefer);
        QCOMPARE(r.body, body);
        // Reads name the schema in Accept-Profile, all other verbs, including DELETE and the rpc
        // POST, in Content-Profile.
        QCOMPARE(header(r, verb == "GET" ? "Accept-Profile" : "Content-Profile"), u"public"_s);
        // Anything but a GET carries a Content-Type, even the DELETE whose body is empty.
        QCOMPARE(header(r, "Content-Type").isEmpty(), verb == "GET");
    }

    void severalRowsNameTheUnionOfTheirColumns()
    {
        // The first row has only "a", the second has "b" and "a": the request must name both
        // columns, each once, so that "b" is not lost.
        json rows = json::array({ { { "a", 1 } }, { { "b", 2 }, { "a", 3 } } });
        const auto r = Query(nullptr, u"t"_s).insert(rows).request();
        QCOMPARE(QUrlQuery(r.query).queryItemValue(u"columns"_s, QUrl::FullyDecoded), u"\"a\",\"b\""_s);
    }

    void executingWithoutAClientFailsWithASentence()
    {
        // Unlike request(), execute() needs the client, and must throw when there is none instead
        // of using the null pointer.
        QVERIFY_THROWS_EXCEPTION(std::exception, Query(nullptr, u"t"_s).execute());
    }
};

QTEST_GUILESS_MAIN(TestQuery)
#include "tst_query.moc"
