/*
 * Checks how RowList applies change messages to rows that came from a query. Each data row is one
 * JSON message applied to a freshly filled list of three, and the test compares both the returned
 * flag and the resulting order of ids. A last case covers ties, where an update must not swap rows
 * of equal position.
 */
#include "backend/stream.h"

#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

class TestRowList : public QObject
{
    Q_OBJECT
private:
    // Joins the ids into one string so that a failed comparison prints the whole sequence. Each
    // row needs a text id, as get throws on another type.
    static QString ids(const RowList &l)
    {
        QStringList out;
        for (const auto &r : l.rows())
            out << QString::fromStdString(r["id"].get<std::string>());
        return out.join(u',');
    }

private Q_SLOTS:
    void changesKeepTheQueryOrder_data()
    {
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("after");
        // Start: a(3), b(1), n(null), sorted by position descending, nulls last.
        QTest::newRow("insert sorts in") << QByteArray(R"({"type":"INSERT","record":{"id":"c","position":2}})") << true
                                         << u"a,c,b,n"_s;
        QTest::newRow("insert with null goes last")
            << QByteArray(R"({"type":"INSERT","record":{"id":"m","position":null}})") << true << u"a,b,n,m"_s;
        // The position 9 beats a's 3, so b moves from second place to first.
        QTest::newRow("update moves") << QByteArray(
            R"({"type":"UPDATE","record":{"id":"b","position":9},"old_record":{"id":"b"}})")
                                      << true << u"b,a,n"_s;
        // No row z exists, so the update acts as an insert: 0 sorts after b's 1 but before the
        // null.
        QTest::newRow("update of an unknown row appends")
            << QByteArray(R"({"type":"UPDATE","record":{"id":"z","position":0}})") << true << u"a,b,z,n"_s;
        QTest::newRow("delete by key") << QByteArray(R"({"type":"DELETE","old_record":{"id":"a"}})") << true
                                       << u"b,n"_s;
        QTest::newRow("delete of an unknown row")
            << QByteArray(R"({"type":"DELETE","old_record":{"id":"q"}})") << false << u"a,b,n"_s;
        QTest::newRow("insert without record") << QByteArray(R"({"type":"INSERT"})") << false << u"a,b,n"_s;
        QTest::newRow("unknown type") << QByteArray(R"({"type":"TRUNCATE"})") << false << u"a,b,n"_s;
    }
    void changesKeepTheQueryOrder()
    {
        QFETCH(QByteArray, change);
        QFETCH(bool, changed);
        QFETCH(QString, after);
        RowList list({ u"id"_s }, RowList::Order{ u"position"_s, true });
        list.replace(json::parse(R"([{"id":"a","position":3},{"id":"b","position":1},{"id":"n","position":null}])"));
        QCOMPARE(list.apply(json::parse(change.toStdString())), changed);
        QCOMPARE(ids(list), after);
    }

    void equalPositionsKeepTheirOrder()
    {
        RowList list({ u"id"_s }, RowList::Order{ u"position"_s, true });
        list.replace(json::parse(R"([{"id":"x","position":1},{"id":"y","position":1}])"));
        // Only the name differs, so x must keep its place; removing it and inserting it after its
        // equals would give y,x.
        list.apply(json::parse(R"({"type":"UPDATE","record":{"id":"x","position":1,"name":"new"}})"));
        QCOMPARE(ids(list), u"x,y"_s);
    }
};

QTEST_GUILESS_MAIN(TestRowList)
#include "tst_row_list.moc"
