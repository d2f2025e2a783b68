#pragma once

#include <QString>

// Quoting of text that the app embeds in text it generates for another language. Every generator of
// shell, SQL or XML text goes through these.

// A shell word that stands for `text` exactly: 'text', with each ' written as '\''.
QString shellQuote(const QString &text);

// An SQL string literal for `text`: 'text', with each ' doubled.
QString sqlLiteral(const QString &text);

// `text` with &, < and > escaped for XML character data and attribute values in double quotes
// (" is escaped too, so the result is safe in either place).
QString xmlEscape(const QString &text);

// `text` with only &, < and > escaped (in that order), for XML character data such as a property
// list's strings; quotes are left as they are.
QString xmlEscapeText(const QString &text);
