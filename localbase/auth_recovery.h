#pragma once

#include "db.h"
#include "gateway.h"
#include "http.h"

// Password recovery, as the hosted auth service does it in its implicit flow:
//
// 1. POST /auth/v1/recover {"email"} (`?redirect_to=` where the link is to lead) mails a link to the
//    account's address. The answer is the same whether or not there is such an account, and so is
//    the limit: one mail per address a minute, and a bounded number of requests per caller an hour.
// 2. The link, GET /auth/v1/verify?token=…&type=recovery&redirect_to=…, works once and for an hour. It
//    redirects (303) to `redirect_to` with a new session in the fragment (`#access_token=…&type=
//    recovery`), which the official client takes up as PASSWORD_RECOVERY; a spent or expired link
//    redirects with the error there instead (`#error=access_denied&error_code=otp_expired&…`).
// 3. The app then sets the new password through PUT /auth/v1/user, as any password change, which
//    takes back every Mac key of the account.
//
// `redirect_to` is honoured only when it lies on the API's own origin or on the site URL's; anything
// else leads to the site URL, so that a link never sends its session elsewhere.
//
// The mail goes to the outbox folder (mail_outbox.h); without one, recovery answers that it could not
// send the mail.

//! POST /auth/v1/recover. Runs inside handleAuth, whose refusals it throws.
HttpResponse recoverPassword(const HttpRequest &request, Db &db, const Settings &settings);

//! GET /auth/v1/verify: a link from a mail, opened in a browser (which sends no API key).
HttpResponse followMailLink(const HttpRequest &request, Db &db, const Settings &settings);

//! Where a link may lead: `asked` when it lies on the API's or the site's origin, else the site URL.
QString allowedRedirect(const QString &asked, const Settings &settings);
