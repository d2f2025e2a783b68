/*
 * Fills a DashboardServices with callables, so that the dashboard need not know where the answers
 * come from. Claude and mail account calls go to MacSystem, account calls look up the shared
 * SupabaseClient at the moment they run, and permission and login item calls finish with a fixed
 * false. The watchdog's three calls share one KeepOpen and are set only when the app runs from an
 * Applications folder.
 */
#include "backend/client.h"
#include "mac/dashboard.h"
#include "mac/keep_open.h"

#include <memory>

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

QCoro::Task<> signOut()
{
    // Without a client the task finishes normally, with nothing done.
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
    if (std::optional<KeepOpen> found = KeepOpen::forThisApp()) {
        auto keepOpen = std::make_shared<const KeepOpen>(std::move(*found));
        // These lambdas are plain functions, not coroutines: each passes a copy of the pointer to
        // a named coroutine, so nothing suspended depends on the closure or its capture.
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
        return signOut();
    };
    // The client is looked up at each call, so the text follows the current one; without a client
    // it is empty.
    s.accountEmail = [] {
        auto *db = SupabaseClient::instance();
        return db ? db->auth()->email() : QString();
    };
    return s;
}
