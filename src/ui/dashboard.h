#pragma once

#include "mac/system.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

class Worker;

// What the dashboard asks of the Mac and of the sign-in keeper. `forThisMac()` fills it from MacSystem,
// KeepOpen and keepSignedIn; tests put their own answers in single members.
//
// Each member returns the task of a coroutine that takes its arguments by value: the function object
// itself may be gone before that task finishes.
struct DashboardServices {
    template<typename T>
    using Async = std::function<QCoro::Task<T>()>;

    Async<std::optional<QString>> findClaude;
    std::function<QCoro::Task<ClaudeStatus>(QString path)> claudeStatus;
    std::function<QCoro::Task<>(QString path)> openClaudeSignIn;
    std::function<QCoro::Task<bool>(bool ask)> mailAllowed;
    std::function<QCoro::Task<bool>(bool ask)> contactsAllowed;
    std::function<QCoro::Task<bool>(bool ask)> messagesAllowed;
    Async<bool> mailIndexReadable;
    std::function<QCoro::Task<>(QString anchor)> openPrivacy;
    Async<bool> loginItem;
    std::function<QCoro::Task<bool>(bool on)> setLoginItem;
    Async<QList<MailAccount>> mailAccounts;

    // The keep-open watchdog; absent unless the app runs from an Applications folder.
    struct KeepOpenService {
        Async<bool> status;
        Async<bool> enable;
        Async<bool> disable;
    };
    std::optional<KeepOpenService> keepOpen;

    // Signs this Mac out for good: the keeper's unpair, or the backend client's sign-out without one.
    Async<void> unpair;
    // The e-mail address of the signed-in account; empty when it has none.
    std::function<QString()> accountEmail;

    //! The real services of this Mac.
    static DashboardServices forThisMac();

    //! What a dashboard made from QML uses: `forThisMac()` unless a test installed another maker.
    static DashboardServices current();
    static void install(std::function<DashboardServices()> maker);
};

// The dashboard's state: the results of the last environment check, the six status rows and the notice
// built from them, the switches, the activity log and the account line. Creating it starts the first
// check and the 20-second timer; destroying it stops the timer but never the worker.
class DashboardState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QVariantMap notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool allGood READ allGood NOTIFY changed)
    Q_PROPERTY(bool openAtLogin READ openAtLogin NOTIFY changed)
    Q_PROPERTY(bool hasKeepOpen READ hasKeepOpen CONSTANT)
    Q_PROPERTY(bool reopen READ reopen NOTIFY changed)
    Q_PROPERTY(QVariantList mailAccounts READ mailAccountsForView NOTIFY changed)
    Q_PROPERTY(QString activity READ activity NOTIFY activityChanged)
    Q_PROPERTY(QString account READ account NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    Q_PROPERTY(bool unpairing READ unpairing NOTIFY unpairingChanged)
public:
    // For QML: the current services and the process-wide worker.
    explicit DashboardState(QObject *parent = nullptr);
    DashboardState(DashboardServices services, Worker *worker, QObject *parent = nullptr);
    ~DashboardState() override;

    //! The environment check: gathers the nine results one after another, stores them together, hands
    //! them to the worker and starts it when it is not running. Returns at once while another check is
    //! under way. A failing step ends the check, passes its error on and keeps the previous results; a
    //! state destroyed meanwhile stores nothing and leaves the worker alone.
    QCoro::Task<> check();

    // Claude Code is present and signed in, and Mail and Contacts may be automated.
    bool allGood() const;
    QVariantList rows() const;
    QVariantMap notice() const;
    bool openAtLogin() const { return m_last.loginItem.value_or(false); }
    bool hasKeepOpen() const { return m_services.keepOpen.has_value(); }
    bool reopen() const { return m_last.reopen.value_or(false); }
    QList<MailAccount> mailAccounts() const { return m_last.accounts; }
    QString activity() const;
    QString account() const;
    bool checking() const { return m_checking; }
    // "Unpair this Mac" is under way: the worker is stopping and is not started again.
    bool unpairing() const { return m_unpairing; }

    // The controls (failures not named below end silently).
    Q_INVOKABLE void requestCheck(); // "Check again" and the timer
    Q_INVOKABLE void copyCommand();
    Q_INVOKABLE void signInToClaude();
    Q_INVOKABLE void allow(const QString &app); // "mail", "contacts" or "messages"
    Q_INVOKABLE void openFullDiskAccess();
    Q_INVOKABLE void act(const QString &action); // a status row's control, by its action name
    // The switches: the answer becomes the value; a failure keeps the old one and emits `message`.
    Q_INVOKABLE void setOpenAtLogin(bool on);
    Q_INVOKABLE void setReopen(bool on);
    Q_INVOKABLE void unpair();

    //! Completes the same way as the controls above, for callers that wait (tests, unpair).
    QCoro::Task<> allowAndCheck(QString app);
    QCoro::Task<> switchOpenAtLogin(bool on);
    QCoro::Task<> switchReopen(bool on);
    QCoro::Task<> unpairThisMac();

Q_SIGNALS:
    void changed();
    void noticeChanged();
    void activityChanged();
    void checkingChanged();
    void unpairingChanged();
    // A transient message for the foot of the window.
    void message(const QString &text);

private:
    struct Results {
        std::optional<QString> claudePath;
        std::optional<ClaudeStatus> claudeStatus;
        std::optional<bool> mail;
        std::optional<bool> contacts;
        std::optional<bool> messages;
        std::optional<bool> history;
        std::optional<bool> loginItem;
        std::optional<bool> reopen;
        QList<MailAccount> accounts;
    };
    static QCoro::Task<Results> gather(DashboardServices services);
    QCoro::Task<> switchTo(std::optional<bool> Results::*value, std::function<QCoro::Task<bool>()> action);
    void setChecking(bool checking);
    QVariantList mailAccountsForView() const;

    DashboardServices m_services;
    QPointer<Worker> m_worker;
    QTimer m_timer;
    bool m_checking = false;
    bool m_unpairing = false;
    Results m_last;
};
