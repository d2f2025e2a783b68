/*
 * Issues password recovery links and turns a followed mail link into a session. recoverPassword
 * checks the address, passes the shared in-memory limits, then stores a one-time token and writes
 * the mail within one transaction. followMailLink deletes that token as it reads it, starts a
 * session through startLinkSession and hands the result to redirectTo, which puts it in the URL
 * fragment. Both run the requested target through allowedRedirect, so the one in the mailed link
 * is checked again when the link is opened.
 */
#include "auth_recovery.h"

#include "auth.h"
#include "json_input.h"
#include "mail_outbox.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QRandomGenerator>
#include <QUrl>

#include <mutex>
#include <optional>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

constexpr qint64 mailInterval = 60; // seconds between two mails to one address
constexpr int requestsPerHour = 30; // recovery requests of one caller (by its address)
constexpr qsizetype maxEmailLength = 255;

// The limits hold for every address alike, known or not, so that an answer never tells which
// addresses have an account.
class RecoveryLimits
{
public:
    enum Verdict { Allowed, AddressTooSoon, CallerOverLimit };

    //! Counts a request of `caller` for `address`; `*wait` is the seconds to wait when too soon.
    Verdict take(const QString &address, const QByteArray &caller, qint64 *wait)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const std::lock_guard lock(m_mutex);
        // Expired entries go first, so whatever is still found below lies within its window and
        // can be judged by its presence or count alone.
        forget(now);
        QList<qint64> &requests = m_requests[caller];
        // With 30 requests on record the 31st is refused and not recorded, so repeated refusals
        // don't prolong the block.
        if (requests.size() >= requestsPerHour)
            return CallerOverLimit;
        // Recorded before the address is checked: a request answered AddressTooSoon also uses up
        // one of the caller's 30.
        requests.append(now);
        if (const auto last = m_lastMail.constFind(address); last != m_lastMail.cend()) {
            *wait = std::max<qint64>(1, mailInterval - (now - *last) / 1000);
            return AddressTooSoon;
        }
        // The minute starts here, before the account lookup and the mail, so it also runs when no
        // mail goes out.
        m_lastMail.insert(address, now);
        return Allowed;
    }

private:
    void forget(qint64 now)
    {
        m_lastMail.removeIf([now](const auto &item) {
            return now - item.value() >= mailInterval * 1000;
        });
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            it->removeIf([now](qint64 at) {
                return now - at >= 3600 * 1000;
            });
            // erase already returns the next entry, hence no increment in the loop head. Dropping
            // callers with no recent requests keeps the table from growing with every address ever
            // seen.
            it = it->isEmpty() ? m_requests.erase(it) : std::next(it);
        }
    }

    std::mutex m_mutex;
    QHash<QString, qint64> m_lastMail; // address → when its last mail went (ms)
    QHash<QByteArray, QList<qint64>> m_requests; // caller → its requests of the last hour (ms)
};

// One instance for the whole process, shared by the request threads; its counts are lost on
// restart.
RecoveryLimits &limits()
{
    static RecoveryLimits instance;
    return instance;
}

// Spells out the default port and lowers the case, so that an https URL without a port equals the
// same host with :443.
QString originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == u"https"_s ? 443 : 80);
    return scheme + u"://"_s + url.host().toLower() + u':' + QString::number(port);
}

QString siteUrl(const Settings &settings)
{
    return settings.siteUrl.isEmpty() ? settings.apiUrl + u'/' : settings.siteUrl;
}

bool plausibleEmail(const QString &email)
{
    // `at <= 0` covers both a missing @ (-1) and an empty local part (0). The dot must come after
    // the @, so a bare host name such as localhost is refused.
    const qsizetype at = email.indexOf(u'@');
    if (email.size() > maxEmailLength || at <= 0 || at != email.lastIndexOf(u'@') || !email.mid(at).contains(u'.'))
        return false;
    for (const QChar c : email)
        if (c.isSpace() || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

// The hash in the link: of the address and 32 random bytes, so that it cannot be guessed.
QByteArray newTokenHash(const QString &email)
{
    QByteArray secret(32, Qt::Uninitialized);
    // Fills the uninitialized buffer completely: 32 bytes are 8 values of 4 bytes. A changed size
    // must stay a multiple of 4.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(secret.data()), secret.size() / 4);
    // Gives 56 hex digits, which go into the link without percent-encoding.
    return QCryptographicHash::hash(email.toUtf8() + secret, QCryptographicHash::Sha224).toHex();
}

QString recoveryText(const QString &link)
{
    return u"Someone, most likely you, asked to reset the password of your Parlevo account.\n\n"
           "To choose a new password, open this link (it works once, within an hour):\n\n"_s
        + link
        + u"\n\nA new password takes back the keys of your Macs: each Mac then asks to be paired again.\n"
          "If you did not ask for this, ignore this mail; your password stays as it is.\n"_s;
}

// A browser keeps the fragment to itself, so the tokens aren't part of its request to the target.
// Values are percent-encoded, names are not and must be plain ASCII words.
HttpResponse redirectTo(const QString &target, const QList<QPair<QString, QString>> &fragment)
{
    QByteArray encoded;
    for (const auto &[name, value] : fragment) {
        if (!encoded.isEmpty())
            encoded += '&';
        encoded += name.toUtf8() + '=' + QUrl::toPercentEncoding(value);
    }
    HttpResponse response{ 303, {}, {} };
    response.with("Location", target.toUtf8() + '#' + encoded)
        .with("Cache-Control", "no-store")
        .with("Referrer-Policy", "no-referrer");
    return response;
}

} // namespace

QString allowedRedirect(const QString &asked, const Settings &settings)
{
    const QString site = siteUrl(settings);
    const QUrl url(asked, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // User info is refused because text before an @ can pass for the host while the real host
    // follows it.
    if (asked.isEmpty() || !url.isValid() || (scheme != u"http"_s && scheme != u"https"_s) || url.host().isEmpty()
        || !url.userInfo().isEmpty())
        return site;
    // Whole origins are compared, not prefixes: a longer host that merely begins with the site's
    // name doesn't match.
    const QString origin = originOf(url);
    if (origin != originOf(QUrl(settings.apiUrl)) && origin != originOf(QUrl(site)))
        return site;
    // The fragment is dropped because redirectTo appends its own after a '#'.
    return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

HttpResponse recoverPassword(const HttpRequest &request, Db &db, const Settings &settings)
{
    const json body = authRequestBody(request);
    const std::string *given = stringMember(body, "email");
    // Trimmed and lowered before use, so that spellings differing in case or outer spaces share
    // one limit entry and one lookup.
    const QString email = given ? QString::fromStdString(*given).trimmed().toLower() : QString();
    if (email.isEmpty())
        refuseAuth(400, "validation_failed", "Password recovery requires an email");
    if (!plausibleEmail(email))
        refuseAuth(400, "validation_failed", "Unable to validate email address: invalid format");
    if (settings.mailOutbox.isEmpty())
        refuseAuth(500, "unexpected_failure", "Error sending recovery email");

    qint64 wait = 0;
    // Comes after the checks above, so malformed requests and a missing outbox cost no allowance.
    // refuseAuth doesn't return, which is why the refusing cases need no break.
    switch (limits().take(email, request.peer, &wait)) {
    case RecoveryLimits::CallerOverLimit:
        refuseAuth(429, "over_email_send_rate_limit", "email rate limit exceeded");
    case RecoveryLimits::AddressTooSoon:
        refuseAuth(429,
            "over_email_send_rate_limit",
            "For security purposes, you can only request this after " + QByteArray::number(wait) + " seconds.");
    case RecoveryLimits::Allowed:
        break;
    }

    const QString redirect = allowedRedirect(request.queryValue(u"redirect_to"_s), settings);
    inTransaction(db, [&] {
        const Rows user = db.exec("select id from auth.users where email = $1", { email.toUtf8() });
        // Leaves the lambda, not the function: an unknown address still gets the 200 below.
        if (user.count() == 0)
            return;
        const QByteArray userId = user.value(0, 0);
        const QByteArray hash = newTokenHash(email);
        // One recovery link at a time: a new one replaces those mailed before.
        db.exec(
            "delete from auth.one_time_tokens where user_id = $1::uuid and token_type = 'recovery_token'", { userId });
        db.exec(R"(insert into auth.one_time_tokens (user_id, token_type, token_hash, relates_to)
                   values ($1::uuid, 'recovery_token', $2, $3))",
            { userId, hash, email.toUtf8() });
        // The redirect is encoded as a whole, or an & in its query would end the parameter early.
        const QString link = settings.apiUrl + u"/auth/v1/verify?token="_s + QString::fromLatin1(hash)
            + u"&type=recovery&redirect_to="_s + QString::fromLatin1(QUrl::toPercentEncoding(redirect));
        try {
            writeToOutbox(settings.mailOutbox, { email, u"Reset your Parlevo password"_s, recoveryText(link) });
        } catch (const std::exception &e) {
            qWarning("localbase: %s", e.what());
            // Throwing out of the transaction rolls back the delete and the insert, so a link
            // mailed earlier keeps working when the new mail can't be written.
            refuseAuth(500, "unexpected_failure", "Error sending recovery email");
        }
    });
    return HttpResponse::json(200, "{}");
}

HttpResponse followMailLink(const HttpRequest &request, Db &db, const Settings &settings)
{
    const QString redirect = allowedRedirect(request.queryValue(u"redirect_to"_s), settings);
    const QString type = request.queryValue(u"type"_s);
    const QByteArray token = request.queryValue(u"token"_s).toUtf8();
    // The links localbase makes: recovery mails, and the action links of generate_link.
    static const QStringList linkTypes{ u"recovery"_s, u"magiclink"_s, u"signup"_s };
    if (!linkTypes.contains(type) || token.isEmpty())
        return redirectTo(redirect,
            { { u"error"_s, u"invalid_request"_s },
                { u"error_code"_s, u"validation_failed"_s },
                { u"error_description"_s, u"Verify requires a verification type and a token"_s } });

    const QByteArray tokenType = type == u"recovery"_s ? "recovery_token" : "confirmation_token";
    const std::optional<json> session = inTransaction(db, [&]() -> std::optional<json> {
        // Checking and spending the token are one statement: of two simultaneous requests, one
        // gets the row and the other finds none. If starting the session throws, the rollback
        // restores the token.
        const Rows rows = db.exec(R"(
            delete from auth.one_time_tokens
             where token_hash = $1 and token_type = $2 and created_at > now() - interval '1 hour'
            returning user_id)",
            { token, tokenType });
        if (rows.count() == 0)
            return std::nullopt;
        return startLinkSession(db, settings, rows.value(0, 0), type == u"recovery"_s ? "recovery" : "otp");
    });
    // Unknown, spent, expired and wrong-type tokens all end here with the same answer.
    if (!session)
        return redirectTo(redirect,
            { { u"error"_s, u"access_denied"_s },
                { u"error_code"_s, u"otp_expired"_s },
                { u"error_description"_s, u"Email link is invalid or has expired"_s } });

    // Numbers become decimal text for the fragment. The session is const, so looking up a name
    // doesn't add it: startLinkSession must supply all five members read below.
    const auto text = [&](const char *name) {
        const json &value = (*session)[name];
        return value.is_string() ? QString::fromStdString(value.get<std::string>())
                                 : QString::number(value.get<qint64>());
    };
    return redirectTo(redirect,
        { { u"access_token"_s, text("access_token") },
            { u"expires_at"_s, text("expires_at") },
            { u"expires_in"_s, text("expires_in") },
            { u"refresh_token"_s, text("refresh_token") },
            { u"token_type"_s, text("token_type") },
            { u"type"_s, type } });
}
