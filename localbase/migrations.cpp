/*
 * Brings a database up to date: the platform script built into the program runs on each start,
 * then the numbered files of a folder that are not yet recorded. Advisory locks make instances
 * that share a database take turns. Failures leave as exceptions.
 */
#include "migrations.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::StringLiterals;

void applyPlatform(Db &db)
{
    QFile file(u":/localbase/platform.sql"_s);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("platform.sql is missing from the program");
    // Two localbase instances sharing a database must not create the same roles at once.
    db.exec("select pg_advisory_lock(5431)");
    // This lock belongs to the session, not to a transaction, so it must be released by hand on
    // both ways out.
    try {
        db.script(file.readAll());
    } catch (...) {
        db.exec("select pg_advisory_unlock(5431)");
        throw;
    }
    db.exec("select pg_advisory_unlock(5431)");
}

void applyMigrations(Db &db, const QString &dir)
{
    static const QRegularExpression pattern(u"^([0-9]+)_(.*)\\.sql$"_s);
    struct Migration {
        QString version;
        QString name;
        QString path;
    };
    std::vector<Migration> found;
    for (const QString &file : QDir(dir).entryList({ u"*.sql"_s }, QDir::Files)) {
        const auto match = pattern.match(file);
        if (match.hasMatch())
            found.push_back({ match.captured(1), match.captured(2), QDir(dir).filePath(file) });
    }
    // Numeric order of the version digits.
    std::sort(found.begin(), found.end(), [](const Migration &a, const Migration &b) {
        // Fewer digits sort first, so 9 comes before 10, which plain text order would reverse.
        return a.version.size() != b.version.size() ? a.version.size() < b.version.size() : a.version < b.version;
    });
    for (const Migration &m : found) {
        db.exec("begin");
        try {
            // Taken before the look-up, so a second instance waits and then finds the row the
            // first one wrote. The end of the transaction releases it.
            db.exec("select pg_advisory_xact_lock(5432)");
            if (db.exec(
                      "select 1 from supabase_migrations.schema_migrations where version = $1", { m.version.toUtf8() })
                    .count()) {
                db.exec("commit");
                continue;
            }
            QFile file(m.path);
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read " + m.path.toStdString());
            db.script(file.readAll());
            // Recorded in the transaction of the script itself, so neither is kept without the
            // other.
            db.exec("insert into supabase_migrations.schema_migrations (version, name) values ($1, $2)",
                { m.version.toUtf8(), m.name.toUtf8() });
            db.exec("commit");
        } catch (const DbError &e) {
            // Calls libpq directly: a failed rollback then throws nothing that would hide the
            // error being reported.
            PQclear(PQexec(db.handle(), "rollback"));
            throw std::runtime_error(m.path.toStdString() + ": " + e.what()
                + (e.detail.isEmpty() ? "" : " (" + e.detail.toStdString() + ")"));
        }
    }
}
