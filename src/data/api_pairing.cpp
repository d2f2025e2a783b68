// Pairing: the one-time code from the phone exchanged for a session and the Mac's key.
#include "backend/client.h"
#include "data/api.h"

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

const QString pairingFailed = u"Pairing failed"_s;

// The text a refused code is explained with: the function's `error`, when its reply has one.
std::optional<QString> replyError(const json &details)
{
    if (!details.is_object() || !details.contains("error") || details["error"].is_null())
        return std::nullopt;
    const json &error = details["error"];
    return QString::fromStdString(error.is_string() ? error.get<std::string>() : error.dump());
}

std::optional<QString> textAt(const json &reply, const char *key)
{
    if (!reply.is_object() || !reply.contains(key) || !reply[key].is_string())
        return std::nullopt;
    return QString::fromStdString(reply[key].get<std::string>());
}

} // namespace

QCoro::Task<> Api::pairFinish(QString code, QString install, SaveMacKey saveKey, SignInWithSession signIn)
{
    SupabaseClient *client = db();
    QPointer<SupabaseClient> guard(client);
    json body = json::object();
    body["code"] = code.toStdString();
    body["install"] = install.toStdString();
    json reply;
    std::optional<QString> refusal;
    try {
        // No session is needed: the code itself is the credential.
        reply = co_await client->functions().invoke(u"pair-finish"_s, body);
    } catch (const FunctionError &e) {
        // Transport failures and time-outs carry no reply body, and end here too.
        refusal = replyError(e.details).value_or(pairingFailed);
    }
    if (refusal)
        throw UserError(*refusal);

    if (!reply.is_object() || !reply.contains("session") || !reply["session"].is_object())
        throw UserError(pairingFailed);
    const QString session = QString::fromStdString(reply["session"].dump());
    // The key first: should the sign-in below fail, the keeper signs in with it later.
    if (const std::optional<QString> macKey = textAt(reply, "macKey")) {
        if (saveKey)
            co_await saveKey(*macKey);
    }
    if (!guard)
        throw UserError(pairingFailed);
    if (signIn)
        co_await signIn(session);
    else
        client->auth()->signInWithSession(session);
}
