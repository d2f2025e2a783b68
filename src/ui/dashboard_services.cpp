#include "backend/client.h"
#include "mac/keep_open.h"
#include "mac/keep_signed_in.h"
#include "ui/dashboard.h"

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// The watchdog's operations are members of a KeepOpen value: each task keeps its own reference, so a
// check still running after the screen (and these services) went has its object.
QCoro::Task<bool> keepOpenStatus(std::shared_ptr<const KeepOpen> keepOpen)
{
    co_return co_await keepOpen->status();
}

QCoro::Task<bool> keepOpenEnable(std::shared_ptr<const KeepOpen> keepOpen)
{
    co_return co_await keepOpen->enable();
}

QCoro::Task<bool> keepOpenDisable(std::shared_ptr<const KeepOpen> keepOpen)
{
    co_return co_await keepOpen->disable();
}

// The keeper's unpair: the key withdrawn, the copy and the session gone. A process without a keeper
// (a test that built the screen alone) can only sign its client out.
QCoro::Task<> unpairOrSignOut()
{
    if (KeepSignedIn *keeper = keepSignedIn())
        co_await keeper->unpair();
    else if (auto *db = SupabaseClient::instance())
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
    s.mailAllowed = [](bool ask) {
        return MacSystem::mailAllowed(ask);
    };
    s.contactsAllowed = [](bool ask) {
        return MacSystem::contactsAllowed(ask);
    };
    s.messagesAllowed = [](bool ask) {
        return MacSystem::messagesAllowed(ask);
    };
    s.mailIndexReadable = [] {
        return MacSystem::mailIndexReadable();
    };
    s.openPrivacy = [](QString anchor) {
        return MacSystem::openPrivacy(std::move(anchor));
    };
    s.loginItem = [] {
        return MacSystem::loginItem();
    };
    s.setLoginItem = [](bool on) {
        return MacSystem::setLoginItem(on);
    };
    s.mailAccounts = [] {
        return MacSystem::mailAccounts();
    };
    if (std::optional<KeepOpen> found = KeepOpen::forThisApp()) {
        auto keepOpen = std::make_shared<const KeepOpen>(std::move(*found));
        s.keepOpen = KeepOpenService{
            [keepOpen] {
                return keepOpenStatus(keepOpen);
            },
            [keepOpen] {
                return keepOpenEnable(keepOpen);
            },
            [keepOpen] {
                return keepOpenDisable(keepOpen);
            },
        };
    }
    s.unpair = [] {
        return unpairOrSignOut();
    };
    s.accountEmail = [] {
        auto *db = SupabaseClient::instance();
        return db ? db->auth()->email() : QString();
    };
    return s;
}
