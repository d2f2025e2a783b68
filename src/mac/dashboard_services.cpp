#include "backend/client.h"
#include "mac/dashboard.h"

using namespace Qt::StringLiterals;

namespace {

// Answers "not allowed" until the host's permission channels are wired in.
QCoro::Task<bool> notYetKnown()
{
    co_return false;
}

QCoro::Task<> nothing()
{
    co_return;
}

QCoro::Task<> signOut()
{
    if (auto *db = SupabaseClient::instance())
        co_await db->auth()->signOut();
}

} // namespace

DashboardServices DashboardServices::forThisMac()
{
    DashboardServices s;
    s.findClaude = [] {
        return MacSystem::findClaude();
    };
    s.claudeStatus = [](QString path) {
        return MacSystem::claudeStatus(std::move(path));
    };
    s.openClaudeSignIn = [](QString path) {
        return MacSystem::openClaudeSignIn(std::move(path));
    };
    s.mailAllowed = [](bool) {
        return notYetKnown();
    };
    s.contactsAllowed = s.mailAllowed;
    s.messagesAllowed = s.mailAllowed;
    s.mailIndexReadable = [] {
        return notYetKnown();
    };
    s.openPrivacy = [](QString) {
        return nothing();
    };
    s.loginItem = [] {
        return notYetKnown();
    };
    s.setLoginItem = [](bool) {
        return notYetKnown();
    };
    s.mailAccounts = [] {
        return MacSystem::mailAccounts();
    };
    s.unpair = [] {
        return signOut();
    };
    s.accountEmail = [] {
        auto *db = SupabaseClient::instance();
        return db ? db->auth()->email() : QString();
    };
    return s;
}
