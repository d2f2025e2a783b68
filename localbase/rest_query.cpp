/*
 * Turns the pieces of a REST query string into SQL fragments that a caller joins into a statement.
 * Column names and labels pass through unquote and then quoteIdent, and comparison values go to
 * the caller's Binder, whose placeholder text lands in the SQL. Placeholders are numbered by the
 * Binder's growing parameter list, so filters of one statement must share one Binder and its
 * parameters must be sent in that order. The table alias is copied into the SQL unquoted, so it
 * must already be a valid SQL name. Input that cannot be parsed throws RestError with status 400.
 */
#include "rest_query.h"

#include <map>

using namespace Qt::StringLiterals;

namespace {

// Only the asterisk is translated: `jo*` becomes `jo%`. A `%` or `_` already in the value keeps
// its LIKE meaning.
QByteArray likePattern(QString value)
{
    value.replace(u'*', u'%');
    return value.toUtf8();
}

} // namespace

QByteArray quoteIdent(const QString &name)
{
    if (name.isEmpty() || name.contains(QChar(0)))
        throw RestError{ 400, "PGRST100", "\"" + name.toUtf8() + "\" is not a valid name" };
    QString quoted = name;
    // Doubling inner quotes keeps the name from ending its identifier early: `a"b` becomes
    // `"a""b"`.
    quoted.replace(u'"', u"\"\""_s);
    return '"' + quoted.toUtf8() + '"';
}

// Quotes and backslashes stay in the pieces, because unquote needs them later. Empty text gives
// one empty piece, not an empty list, so callers handle that case themselves.
QStringList splitTopLevel(const QString &text)
{
    QStringList parts;
    QString current;
    bool quoted = false;
    int depth = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        // An escaped character is copied along with its backslash, so `\"` inside quotes does not
        // end the quoted part.
        if (quoted && ch == u'\\' && i + 1 < text.size()) {
            current += ch;
            current += text[++i];
            continue;
        }
        if (ch == u'"')
            quoted = !quoted;
        else if (!quoted && ch == u'(')
            ++depth;
        else if (!quoted && ch == u')')
            --depth;
        if (ch == u',' && !quoted && depth == 0) {
            parts.append(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    parts.append(current);
    return parts;
}

// Text without surrounding quotes is only trimmed and keeps its backslashes; inside quotes, spaces
// survive.
QString unquote(QString text)
{
    text = text.trimmed();
    if (text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"')) {
        QString out;
        for (qsizetype i = 1; i + 1 < text.size(); ++i) {
            // The bound leaves out the closing quote, so a backslash right before it is kept as a
            // plain character.
            if (text[i] == u'\\' && i + 2 < text.size())
                ++i;
            out += text[i];
        }
        return out;
    }
    return text;
}

QByteArray selectList(const QString &select, const QByteArray &alias, const QStringList *columns)
{
    const QString trimmed = select.trimmed();
    if (trimmed.isEmpty() || trimmed == u"*"_s) {
        if (!columns)
            return alias + ".*";
        QByteArrayList cols;
        for (const QString &c : *columns)
            cols.append(alias + '.' + quoteIdent(c));
        return cols.join(", ");
    }
    QByteArrayList cols;
    for (const QString &rawItem : splitTopLevel(trimmed)) {
        QString item = rawItem.trimmed();
        // This runs before unquoting, so a quoted name containing a parenthesis is refused too.
        if (item.contains(u'('))
            throw RestError{ 400, "PGRST100", "Embedding resources is not supported here", item.toUtf8() };
        if (item == u"*"_s) {
            cols.append(alias + ".*");
            continue;
        }
        QString label;
        const qsizetype colon = item.indexOf(u':');
        // A single colon marks a label, a double one a cast. `total:amount::text` on alias `t`
        // gives `t."amount" as "total"`, while `amount::text` has no label.
        if (colon > 0 && item.mid(colon, 2) != u"::"_s) {
            label = item.left(colon);
            item = item.mid(colon + 1);
        }
        const qsizetype cast = item.indexOf(u"::"_s);
        if (cast >= 0)
            item = item.left(cast);
        const QByteArray column = alias + '.' + quoteIdent(unquote(item));
        cols.append(label.isEmpty() ? column : column + " as " + quoteIdent(unquote(label)));
    }
    return cols.join(", ");
}

QByteArray filterSql(const QString &column, const QString &expression, const QByteArray &alias, Binder &binder)
{
    QString rest = expression;
    bool negate = false;
    if (rest.startsWith(u"not."_s)) {
        negate = true;
        rest = rest.mid(4);
    }
    // Only the first dot separates the operator, so `eq.1.5` compares with `1.5`.
    const qsizetype dot = rest.indexOf(u'.');
    if (dot < 0)
        throw RestError{ 400,
            "PGRST100",
            "\"failed to parse filter (" + expression.toUtf8() + ")\" (line 1, column 1)",
            "unexpected end of input expecting operator" };
    const QString op = rest.left(dot);
    const QString value = rest.mid(dot + 1);
    const QByteArray col = alias + '.' + quoteIdent(unquote(column));
    QByteArray sql;
    static const std::map<QString, QByteArray> comparisons{
        { u"eq"_s, "=" }, { u"neq"_s, "<>" }, { u"gt"_s, ">" }, { u"gte"_s, ">=" }, { u"lt"_s, "<" }, { u"lte"_s, "<=" }
    };
    if (auto it = comparisons.find(op); it != comparisons.end()) {
        sql = col + ' ' + it->second + ' ' + binder.bind(value);
    } else if (op == u"like"_s || op == u"ilike"_s) {
        // The cast to text lets a pattern be matched against columns that are not text, such as
        // numbers.
        sql = col + "::text " + (op == u"like"_s ? "like " : "ilike ") + binder.bindBytes(likePattern(value));
    } else if (op == u"is"_s) {
        // These keywords are SQL syntax and cannot be bound, so fixed text is chosen for each
        // accepted word.
        const QString v = value.toLower();
        if (v == u"null"_s)
            sql = col + " is null";
        else if (v == u"true"_s)
            sql = col + " is true";
        else if (v == u"false"_s)
            sql = col + " is false";
        else if (v == u"unknown"_s)
            sql = col + " is unknown";
        else
            throw RestError{ 400,
                "PGRST100",
                "\"failed to parse filter (" + expression.toUtf8() + ")\"",
                "is accepts null, true, false or unknown" };
    } else if (op == u"in"_s) {
        if (!value.startsWith(u'(') || !value.endsWith(u')'))
            throw RestError{ 400,
                "PGRST100",
                "\"failed to parse filter (" + expression.toUtf8() + ")\"",
                "in expects a list in parentheses" };
        const QString inner = value.mid(1, value.size() - 2);
        // The list travels as one array parameter, each item quoted for the array literal.
        QStringList items;
        // splitTopLevel would return one empty item for `()`; skipping it binds `{}`, which
        // matches no row, instead of a list holding an empty string.
        if (!inner.trimmed().isEmpty()) {
            for (const QString &item : splitTopLevel(inner)) {
                QString v = unquote(item);
                // Backslashes are doubled first; the other order would double those added before
                // quotes. `(a,"b,c")` is bound as `{"a","b,c"}`, and the quotes make an item
                // `NULL` plain text.
                v.replace(u'\\', u"\\\\"_s).replace(u'"', u"\\\""_s);
                items.append(u'"' + v + u'"');
            }
        }
        sql = col + " = any (" + binder.bind(u'{' + items.join(u',') + u'}') + ")";
    } else {
        throw RestError{ 400,
            "PGRST100",
            "\"failed to parse filter (" + expression.toUtf8() + ")\"",
            "unknown operator " + op.toUtf8() };
    }
    // The parentheses make the negation cover the whole condition: `not.eq.5` on `age` gives `not
    // (t."age" = $1)`. A null column still matches neither form of a comparison.
    return negate ? "not (" + sql + ")" : sql;
}

// Modifiers are appended in the order given: `age.desc.nullslast,name` becomes ` order by t."age"
// desc nulls last, t."name"`. The leading space lets the clause be added straight to a statement.
QByteArray orderSql(const QString &order, const QByteArray &alias)
{
    QByteArrayList terms;
    for (const QString &term : splitTopLevel(order)) {
        QStringList parts = term.trimmed().split(u'.');
        // Empty terms, as left by a trailing comma, are skipped before quoteIdent could refuse the
        // empty name.
        if (parts.isEmpty() || parts[0].isEmpty())
            continue;
        QByteArray sql = alias + '.' + quoteIdent(unquote(parts.takeFirst()));
        for (const QString &modifier : parts) {
            if (modifier == u"asc"_s)
                sql += " asc";
            else if (modifier == u"desc"_s)
                sql += " desc";
            else if (modifier == u"nullsfirst"_s)
                sql += " nulls first";
            else if (modifier == u"nullslast"_s)
                sql += " nulls last";
            else
                throw RestError{ 400,
                    "PGRST100",
                    "\"failed to parse order (" + order.toUtf8() + ")\"",
                    "unexpected \"" + modifier.toUtf8() + "\"" };
        }
        terms.append(sql);
    }
    return terms.isEmpty() ? QByteArray() : " order by " + terms.join(", ");
}
