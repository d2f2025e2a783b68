/*
 * Runs the environment check behind the dashboard screen and turns its last results into rows, a
 * notice and switch values. A check runs the service functions in sequence, replaces m_last as a
 * whole, emits changed() and then passes the findings to the worker before starting it. The rows
 * and the notice are computed from m_last on every read, so signals are what bring the view up to
 * date. The controls launch coroutines that may outlive the screen; these hold guarded pointers
 * and copies of what they need, and look at the guard after a wait before touching the state.
 */
#include "ui/dashboard.h"

#include "backend/client.h"
#include "build_settings.h"
#include "core/coro.h"
#include "core/errors.h"
#include "core/timing.h"
#include "mac/worker/worker.h"
#include "ui/senders_editor.h"

#include <QClipboard>
#include <QColor>
#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace {

const QColor green(0x2E, 0x8B, 0x57);
const QColor accent(0xE2, 0x60, 0x3E);

// Holds the installed factory in a function-local static, which is constructed on first use and so
// does not depend on the initialisation order of other globals. It starts empty, and current()
// takes that as the cue to use forThisMac(). Installing an empty function therefore brings the
// real services back.
std::function<DashboardServices()> &maker()
{
    static std::function<DashboardServices()> m;
    return m;
}

// The status row's text and the clipboard both take the command from here, so what the user reads
// and what is copied are the same.
QString installCommand()
{
    return QString::fromUtf8(build::installCommand);
}

// "true", "false" or "unknown": how a status row's indicator reads a state.
QString stateName(std::optional<bool> state)
{
    return !state ? u"unknown"_s : *state ? u"true"_s : u"false"_s;
}

// The action names are matched as plain strings in act(), so renaming one here means renaming it
// there too. A row with nothing to offer passes an empty control but may still carry its action
// name.
QVariantMap row(const QString &title,
    std::optional<bool> state,
    const QString &detail,
    const QString &control = {},
    const QString &action = {},
    bool optional = false)
{
    return {
        { u"title"_s, title },
        { u"state"_s, stateName(state) },
        { u"detail"_s, detail },
        { u"control"_s, control },
        { u"action"_s, action },
        { u"optional"_s, optional },
    };
}

} // namespace

DashboardServices DashboardServices::current()
{
    return maker() ? maker()() : forThisMac();
}

void DashboardServices::install(std::function<DashboardServices()> m)
{
    maker() = std::move(m);
}

DashboardState::DashboardState(QObject *parent)
    : DashboardState(DashboardServices::current(), Worker::instance(), parent)
{ }

// The signals are connected before the first check is requested, because a QCoro task starts
// running at the call and goes on to its first suspension inside this constructor.
DashboardState::DashboardState(DashboardServices services, Worker *worker, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_worker(worker)
{
    connect(worker, &Worker::runningChanged, this, &DashboardState::noticeChanged);
    connect(worker, &Worker::activityChanged, this, &DashboardState::activityChanged);
    // The notice depends on allGood(), which is computed from the results, so new results must
    // refresh it as well as the rows.
    connect(this, &DashboardState::changed, this, &DashboardState::noticeChanged);
    requestCheck();
    m_timer.setInterval(timing::scaled(timing::dashboardCheck));
    connect(&m_timer, &QTimer::timeout, this, &DashboardState::requestCheck);
    m_timer.start();
}

// The timer goes with the state; the worker, and a check still gathering, carry on without it.
DashboardState::~DashboardState() = default;

// Static, with the services taken by value: the coroutine frame owns its copy, and the calls still
// to come work even when the state is destroyed halfway.
QCoro::Task<DashboardState::Results> DashboardState::gather(DashboardServices services)
{
    Results r;
    r.claudePath = co_await services.findClaude();
    if (r.claudePath)
        r.claudeStatus = co_await services.claudeStatus(*r.claudePath);
    // These three pass false for ask, since this code also runs on every timer tick;
    // allowAndCheck() is where true is passed.
    r.mail = co_await services.mailAllowed(false);
    r.contacts = co_await services.contactsAllowed(false);
    r.messages = co_await services.messagesAllowed(false);
    r.history = co_await services.mailIndexReadable();
    r.loginItem = co_await services.loginItem();
    if (services.keepOpen)
        r.reopen = co_await services.keepOpen->status();
    // r.mail was assigned above, so it holds a value here. Without permission the accounts are not
    // requested and the list stays empty.
    if (*r.mail)
        r.accounts = co_await services.mailAccounts();
    co_return r;
}

QCoro::Task<> DashboardState::check()
{
    // A call made during a check is dropped, not queued. The flag stays set until the worker's
    // start has finished too, so two checks cannot both be starting it.
    if (m_checking)
        co_return;
    setChecking(true);
    const QPointer<DashboardState> self(this);
    const QPointer<Worker> worker = m_worker;
    Results results;
    try {
        results = co_await gather(m_services);
    } catch (...) {
        if (self)
            self->setChecking(false);
        throw;
    }
    if (!self || !worker) // the screen is gone: nothing is stored, the worker is not touched
        co_return;

    m_last = results;
    Q_EMIT changed();

    // Set before the start below, so a worker being started already has the findings of this
    // check. Missing answers are handed over as false.
    worker->claudePath = results.claudePath;
    worker->claudeOk = results.claudeStatus && results.claudeStatus->signedIn;
    worker->mailOk = results.mail.value_or(false);
    // A worker that is stopping is never started: not while it unpairs, nor while its stop waits for
    // its lanes.
    if (!worker->running() && !worker->halting() && !m_unpairing) {
        try {
            co_await worker->start();
        } catch (...) {
            if (self)
                self->setChecking(false);
            throw;
        }
    }
    if (self)
        self->setChecking(false);
}

void DashboardState::setChecking(bool checking)
{
    if (m_checking == checking)
        return;
    m_checking = checking;
    Q_EMIT checkingChanged();
}

// An unanswered question counts as not good: with Claude signed in, Mail allowed and Contacts
// still unset, the result is false. Messages and the mail history are left out, matching their
// rows' optional mark.
bool DashboardState::allGood() const
{
    return m_last.claudePath && m_last.claudeStatus && m_last.claudeStatus->signedIn && m_last.mail.value_or(false)
        && m_last.contacts.value_or(false);
}

QVariantList DashboardState::rows() const
{
    const auto &r = m_last;
    const bool signedIn = r.claudeStatus && r.claudeStatus->signedIn;
    QVariantList out;
    out << (r.claudePath ? row(u"Claude Code"_s, true, *r.claudePath)
                         : row(u"Claude Code"_s,
                             false,
                             u"Not installed. Open Terminal and run: "_s + installCommand(),
                             u"Copy command"_s,
                             u"copyCommand"_s));
    // Three cases: without a path the status is unset, giving "unknown" and no control; with a
    // path and signedIn false, the state is "false" and the sign-in control appears; once signed
    // in, the control text is empty.
    out << row(u"Signed in to Claude"_s,
        r.claudeStatus ? std::optional<bool>(r.claudeStatus->signedIn) : std::nullopt,
        r.claudeStatus ? r.claudeStatus->detail : u"Install Claude Code first"_s,
        r.claudePath && !signedIn ? u"Sign in to Claude"_s : QString(),
        u"signIn"_s);
    // An unset answer is treated as false for the wording and the control, while the row itself
    // receives the optional and so still shows "unknown". The rows below follow the same pattern.
    const bool mail = r.mail.value_or(false);
    out << row(u"Apple Mail"_s,
        r.mail,
        mail ? QString::number(r.accounts.size()) + u" addresses available"_s
             : u"Parlevo needs permission to control Mail"_s,
        mail ? QString() : u"Allow"_s,
        u"allowMail"_s);
    const bool contacts = r.contacts.value_or(false);
    out << row(u"Contacts"_s,
        r.contacts,
        contacts ? u"Claude can look people up"_s : u"Parlevo needs permission to read Contacts"_s,
        contacts ? QString() : u"Allow"_s,
        u"allowContacts"_s);
    const bool messages = r.messages.value_or(false);
    out << row(u"Messages"_s,
        r.messages,
        messages ? u"Texts you approve can be sent"_s : u"Needed only for texts: allow control of Messages"_s,
        messages ? QString() : u"Allow"_s,
        u"allowMessages"_s,
        true);
    const bool history = r.history.value_or(false);
    out << row(u"Mail history"_s,
        r.history,
        history
            ? u"Claude can find people you have written to"_s
            : u"Optional but recommended: switch on Parlevo under Full Disk Access. Without it Parlevo cannot confirm that a text was delivered"_s,
        history ? QString() : u"Open Privacy settings"_s,
        u"openFullDiskAccess"_s,
        true);
    return out;
}

QVariantMap DashboardState::notice() const
{
    if (!allGood())
        return { { u"text"_s, u"Finish the steps marked below. Dictations wait safely until they are done."_s },
            { u"icon"_s, u"warning"_s },
            { u"colour"_s, QVariant::fromValue(accent) } };
    const bool running = m_worker && m_worker->running();
    return { { u"text"_s,
                 running ? u"Ready. Dictations from your phone are handled here, even with this window closed."_s
                         : u"Starting…"_s },
        { u"icon"_s, u"check_circle"_s },
        { u"colour"_s, QVariant::fromValue(green) } };
}

QString DashboardState::activity() const
{
    const QStringList lines = m_worker ? m_worker->activity() : QStringList();
    return lines.isEmpty() ? u"Nothing yet."_s : lines.join(u'\n');
}

QString DashboardState::account() const
{
    // accountEmail may be left unset in the services, and calling an empty std::function would
    // throw.
    const QString email = m_services.accountEmail ? m_services.accountEmail() : QString();
    return u"Paired with "_s + (email.isEmpty() ? u"your phone"_s : email);
}

QVariantList DashboardState::mailAccountsForView() const
{
    return mailAccountsToView(m_last.accounts);
}

void DashboardState::requestCheck()
{
    detach(check(), "The check");
}

void DashboardState::copyCommand()
{
    QGuiApplication::clipboard()->setText(installCommand());
}

void DashboardState::signInToClaude()
{
    if (m_last.claudePath)
        detach(m_services.openClaudeSignIn(*m_last.claudePath), "Sign in to Claude");
}

// The function objects are copied out of m_services before the first wait, because the state may
// be gone when the answer arrives. A refusal opens the privacy settings even then; the new check
// needs the state. Any name other than "mail" or "contacts" selects Messages.
QCoro::Task<> DashboardState::allowAndCheck(QString app)
{
    const auto ask = app == u"mail"_s ? m_services.mailAllowed
        : app == u"contacts"_s        ? m_services.contactsAllowed
                                      : m_services.messagesAllowed;
    const auto openPrivacy = m_services.openPrivacy;
    const QPointer<DashboardState> self(this);
    // Asking may show the macOS consent prompt; the screen and the timer's checks go on meanwhile.
    const bool allowed = co_await ask(true);
    if (!allowed)
        co_await openPrivacy(u"Privacy_Automation"_s);
    if (self)
        co_await self->check();
}

void DashboardState::allow(const QString &app)
{
    detach(allowAndCheck(app), "Allow");
}

void DashboardState::openFullDiskAccess()
{
    detach(m_services.openPrivacy(u"Privacy_AllFiles"_s), "Open Privacy settings");
}

// Takes the action names that rows() puts in its rows; an unknown name does nothing.
void DashboardState::act(const QString &action)
{
    if (action == u"copyCommand"_s)
        copyCommand();
    else if (action == u"signIn"_s)
        signInToClaude();
    else if (action == u"allowMail"_s)
        allow(u"mail"_s);
    else if (action == u"allowContacts"_s)
        allow(u"contacts"_s);
    else if (action == u"allowMessages"_s)
        allow(u"messages"_s);
    else if (action == u"openFullDiskAccess"_s)
        openFullDiskAccess();
}

// The member pointer says which field of m_last receives the answer: with &Results::reopen, an
// action returning true sets m_last.reopen to true. The action is a by-value parameter so that the
// callable, captures included, lives in this coroutine's frame until the task ends.
QCoro::Task<> DashboardState::switchTo(std::optional<bool> Results::*value, std::function<QCoro::Task<bool>()> action)
{
    const QPointer<DashboardState> self(this);
    try {
        const bool now = co_await action();
        if (self) {
            self->m_last.*value = now;
            Q_EMIT self->changed();
        }
    } catch (const std::exception &e) {
        if (self) {
            Q_EMIT self->changed(); // the switch shows its previous value again
            Q_EMIT self->message(errorText(e));
        }
    }
}

QCoro::Task<> DashboardState::switchOpenAtLogin(bool on)
{
    auto set = m_services.setLoginItem;
    // Captures the copied setter instead of this, and turns a call that needs an argument into the
    // argument-free form switchTo() takes.
    std::function<QCoro::Task<bool>()> action = [set, on] {
        return set(on);
    };
    co_await switchTo(&Results::loginItem, std::move(action));
}

QCoro::Task<> DashboardState::switchReopen(bool on)
{
    if (!m_services.keepOpen)
        co_return;
    std::function<QCoro::Task<bool>()> action = on ? m_services.keepOpen->enable : m_services.keepOpen->disable;
    co_await switchTo(&Results::reopen, std::move(action));
}

void DashboardState::setOpenAtLogin(bool on)
{
    detach(switchOpenAtLogin(on), "Open at login");
}

void DashboardState::setReopen(bool on)
{
    detach(switchReopen(on), "Reopen if it stops");
}

QCoro::Task<> DashboardState::unpairThisMac()
{
    // The sign-out replaces this screen, so everything needed afterwards is taken first.
    const QPointer<Worker> worker = m_worker;
    const auto signOut = m_services.unpair;
    // Raised before the worker is stopped, so that a timer check finishing in the meantime does
    // not start it again. After a successful sign-out it stays raised.
    if (!m_unpairing) {
        m_unpairing = true;
        Q_EMIT unpairingChanged();
    }
    const QPointer<DashboardState> self(this);
    try {
        // A Claude Code run in progress is ended rather than waited for: unpairing must not wait as
        // long as a run lasts.
        if (worker)
            co_await worker->stop(true);
        // Reached only once the stop has succeeded; if stopping throws, the Mac has not been
        // signed out.
        co_await signOut();
    } catch (const std::exception &e) {
        // Still paired and signed in: say why, and check at once, which starts the worker again.
        if (self) {
            // Must be cleared before requestCheck(), since check() does not start the worker while
            // this flag is set.
            self->m_unpairing = false;
            Q_EMIT self->unpairingChanged();
            Q_EMIT self->message(errorText(e));
            self->requestCheck();
        }
    } catch (...) {
        // Other exception types carry no text to show, so the flag is lowered and the exception
        // passed on. No check is requested here; a later one can start the worker again.
        if (self) {
            self->m_unpairing = false;
            Q_EMIT self->unpairingChanged();
        }
        throw;
    }
}

void DashboardState::unpair()
{
    detach(unpairThisMac(), "Unpair this Mac");
}
