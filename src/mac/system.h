#pragma once

#include <QCoroTask>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// Claude Code's sign-in state as the dashboard shows it.
struct ClaudeStatus {
    QString detail;
    bool signedIn = false;
};

// The outcome of a short AppleScript run.
struct ScriptResult {
    bool ok = false;
    QString out;
};

// One address that Apple Mail offers, with the full name of the account that lists it.
struct MailAccount {
    QString address;
    QString name;
};

// What the app knows about the Mac it runs on: the home and support folders with their fixed paths,
// the environment handed to the tools, the user's Claude Code installation, the computer's name,
// short AppleScript runs, and the permissions macOS must grant (asked of the host over its channels).
// There are no instances; `home` is read once per process.
class MacSystem
{
public:
    MacSystem() = delete;

    //! HOME as it was when first asked for; empty when HOME is not set.
    static QString home();
    //! `home` + "/.parlevo": the folder that holds everything the app writes.
    static QString supportDir();
    //! Where find_contact and mail_search are installed.
    static QString toolsDir();
    //! The empty working folder made next to the tools.
    static QString sandboxDir();
    //! The installed Mail script.
    static QString mailScript();
    //! The installed Messages script.
    static QString messagesScript();
    //! The installed Terminal runner script.
    static QString runnerScript();
    //! The script that signs Claude Code in from a Terminal window.
    static QString signInScript();
    //! The file the worker touches after each check-in.
    static QString heartbeatFile();
    //! The folder the runner window and the job runs share.
    static QString runFolder();

    //! The nine folders the tools are looked for in, joined with ":". Replaces the app's own PATH.
    static QString path();
    //! A fresh copy of the app's environment with PATH set to `path()`: for claude and osascript.
    static QProcessEnvironment env();
    //! `program` looked up in the folders of `path()`, for runs under `env()`: QProcess looks a bare
    //! name up in the app's own PATH, not in the child's. The bare name when it is not found there.
    static QString toolProgram(const QString &program);

    //! The first file named claude in the folders of `path()` (links followed to test it, the path
    //! returned as built), or nothing.
    static QCoro::Task<std::optional<QString>> findClaude();

    //! Asks `claudePath auth status` (at most 20 seconds) whether Claude Code is signed in. Never
    //! fails: every failure becomes a detail that starts "Could not ask Claude Code: ". A run that
    //! outlasts the limit is left running; its QProcess lives until it ends.
    static QCoro::Task<ClaudeStatus> claudeStatus(QString claudePath);

    //! Writes the sign-in script and opens it in Terminal. Raises UserError when the script cannot
    //! be written; the results of chmod and open are not examined.
    static QCoro::Task<> openClaudeSignIn(QString claudePath);

    //! The computer's name from scutil. When scutil fails or answers nothing, the last name it gave in
    //! this process, else the local host name. Blocks the event loop while scutil runs: the one
    //! deliberate blocking run of the app.
    static QString macName();

    //! This install's identity: what its claims and its check-in row name it by. Derived from the
    //! machine's unique id (the hardware UUID on macOS) and the user's id, so it survives restarts and
    //! renames, and two Macs never share it even when one's preferences were copied to the other: 32
    //! lower-case hex digits. Tests that run two installs on one machine set PARLEVO_TEST_INSTALL_ID.
    static QString installId();

    //! Runs osascript -e `script` with `args` under the tool environment, at most 20 seconds. A run
    //! still going then is sent SIGTERM and reported as waiting for a macOS permission. osascript
    //! reads its options as getopt does, so `args` follow "--": none of them can be read as one more
    //! option (a "-e" of its own would add a line to the script).
    static QCoro::Task<ScriptResult> osa(QString script, QStringList args = {});
    //! Runs the JavaScript for Automation `program` as osa() runs AppleScript, at most `limit`. It takes
    //! no arguments: the data a program needs is written into it (see jsLiteral()).
    static QCoro::Task<ScriptResult> jxa(QString program, std::chrono::milliseconds limit);
    //! `values` as a JavaScript array literal of strings, every character outside ASCII escaped: text
    //! from outside can be put into a program this way without changing what the program does.
    static QString jsLiteral(const QStringList &values);

    //! The addresses of Mail's enabled accounts in Mail's order, each once (first account wins, case
    //! ignored). Any failure gives an empty list.
    static QCoro::Task<QList<MailAccount>> mailAccounts();

    //! Writes the lookup tools, the Mail and Messages scripts and the runner afresh into the support
    //! folder, making the folders first. Raises UserError with the system's reason when a folder or a
    //! file cannot be made; nothing after the failing step is written.
    static QCoro::Task<> installScripts();

    //! The runner template as compiled in, `@VERSION@` placeholder included.
    static QString runnerTemplate();
    //! The runner's version: 32-bit FNV-1a over the template's UTF-16 code units, lower-case hex.
    static QString terminalWindowVersion();

    // --- Permissions (system_permissions.cpp). The host's channels are reached through the messenger
    // the App was started with (parlevo::messenger()); a failure of a channel call is raised as
    // ChannelError, unchanged: the host's error answer, or no host to answer.

    //! Bundle identifiers of the three applications the app drives.
    static constexpr const char mailBundleId[] = "com.apple.mail";
    static constexpr const char contactsBundleId[] = "com.apple.AddressBook";
    static constexpr const char messagesBundleId[] = "com.apple.MobileSMS";
    //! Anchors of System Settings' privacy panes, for openPrivacy.
    static constexpr const char automationPane[] = "Privacy_Automation";
    static constexpr const char fullDiskAccessPane[] = "Privacy_AllFiles";

    //! The host's answer to "may this app send Apple Events to `bundleId`": "allowed", "denied",
    //! "notAsked", "notRunning", "error " and a status, or, made here, "noAnswer" (without `ask` the
    //! host gets 10 seconds) and "error" (the host answered no text). With `ask`, macOS may show its
    //! consent prompt, and launch the application first: then there is no time limit.
    static QCoro::Task<QString> automation(QString bundleId, bool ask);
    //! Whether the app may send Apple Events to `bundleId`. A definite answer is remembered under
    //! "automation." + `bundleId` in the preferences store (a denial replaces a grant); "notRunning"
    //! and "noAnswer" give the remembered answer, false when none.
    static QCoro::Task<bool> allowed(QString bundleId, bool ask);
    //! allowed() for Mail; its answer is also the worker's go-ahead for sending.
    static QCoro::Task<bool> mailAllowed(bool ask = false);
    //! allowed() for Contacts.
    static QCoro::Task<bool> contactsAllowed(bool ask = false);
    //! allowed() for Messages.
    static QCoro::Task<bool> messagesAllowed(bool ask = false);

    //! Mail's index database, which only Full Disk Access lets the app read.
    static QString mailIndex();
    //! Whether the Mail index opens for reading: the test of Full Disk Access. Never fails; a missing
    //! index (Mail never set up) is false too.
    static QCoro::Task<bool> mailIndexReadable();
    //! Opens System Settings at the privacy pane `anchor` (automationPane, fullDiskAccessPane) with
    //! `open`. How open fares is not looked at.
    static QCoro::Task<> openPrivacy(QString anchor);

    //! Whether the app opens at login. An answer that is not a bool is false.
    static QCoro::Task<bool> loginItem();
    //! Switches opening at login on or off; the state after the change, which stays false while
    //! macOS waits for the user to approve the item. A refusal is raised as ChannelError "login_item"
    //! with macOS's description.
    static QCoro::Task<bool> setLoginItem(bool on);

    // The pure halves of claudeStatus and mailAccounts, for tests and for the callers above.
    static ClaudeStatus parseClaudeStatus(const QString &output);
    static QList<MailAccount> parseMailAccounts(const QString &output);

    // The sentence osa gives when a run outlasts its limit.
    static QString permissionWaitText();
    // The AppleScript that lists Mail's accounts.
    static QString mailAccountsScript();
};
