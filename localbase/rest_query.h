#pragma once

#include "db.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The PostgREST query language of the URL (select lists, filters, order), turned into SQL with bound
// parameters. No I/O: names are quoted, values are always parameters.

// A refusal with PostgREST's error body.
struct RestError {
    int status;
    QByteArray code;
    QByteArray message;
    std::optional<QByteArray> details = std::nullopt;
    std::optional<QByteArray> hint = std::nullopt;
};

// Collects bound parameters and hands out their placeholders.
struct Binder {
    Params params;
    QByteArray bind(const QString &value)
    {
        if (value.contains(QChar(0)))
            throw RestError{ 400, "22021", "invalid byte sequence for encoding \"UTF8\": 0x00" };
        params.push_back(value.toUtf8());
        return '$' + QByteArray::number(params.size());
    }
    QByteArray bindBytes(const QByteArray &value)
    {
        params.push_back(value);
        return '$' + QByteArray::number(params.size());
    }
};

//! `name` as a quoted SQL identifier; RestError 400 for an empty name or one with a NUL.
QByteArray quoteIdent(const QString &name);

//! Splits on commas outside double quotes and parentheses.
QStringList splitTopLevel(const QString &text);

//! A name or value that may be written in double quotes with backslash escapes.
QString unquote(QString text);

//! The select list: `*` or column names (with optional `alias:` and ignored `::cast`), on `alias`.
//! `*` lists `columns` one by one when given.
QByteArray selectList(const QString &select, const QByteArray &alias, const QStringList *columns);

//! One `column=op.value` filter as SQL on `alias`; its values go to `binder`.
QByteArray filterSql(const QString &column, const QString &expression, const QByteArray &alias, Binder &binder);

//! The `order` parameter as an ORDER BY clause on `alias` (empty when it names nothing).
QByteArray orderSql(const QString &order, const QByteArray &alias);
