/*
 * Builds shell words, SQL literals and XML text by escaping a copy of the input first, then adding
 * outer quotes where the target language needs them.
 */
#include "core/quoting.h"

using namespace Qt::StringLiterals;

QString shellQuote(const QString &text)
{
    QString out = text;
    out.replace(u'\'', u"'\\''"_s);
    return u'\'' + out + u'\'';
}

QString sqlLiteral(const QString &text)
{
    QString out = text;
    out.replace(u'\'', u"''"_s);
    return u'\'' + out + u'\'';
}

QString xmlEscapeText(const QString &text)
{
    QString out = text;
    // Ampersands go first: done later, the & of a fresh &lt; would be escaped again, giving
    // &amp;lt;.
    out.replace(u'&', u"&amp;"_s);
    out.replace(u'<', u"&lt;"_s);
    out.replace(u'>', u"&gt;"_s);
    return out;
}

QString xmlEscape(const QString &text)
{
    return xmlEscapeText(text).replace(u'"', u"&quot;"_s);
}
