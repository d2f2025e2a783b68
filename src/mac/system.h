#pragma once

#include <QCoroTask>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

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
// the environment handed to the tools, the user's Claude Code installation, the computer's name, and
// short AppleScript runs. There are no instances; `home` is read once per process.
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

    //! The computer's name from scutil, else the local host name. Blocks the event loop while scutil
    //! runs: the one deliberate blocking run of the app.
    static QString macName();

    //! Runs osascript -e `script` with `args` under the tool environment, at most 20 seconds. A run
    //! still going then is sent SIGTERM and reported as waiting for a macOS permission.
    static QCoro::Task<ScriptResult> osa(QString script, QStringList args = {});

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

    // The pure halves of claudeStatus and mailAccounts, for tests and for the callers above.
    static ClaudeStatus parseClaudeStatus(const QString &output);
    static QList<MailAccount> parseMailAccounts(const QString &output);

    // The sentence osa gives when a run outlasts its limit.
    static QString permissionWaitText();
    // The AppleScript that lists Mail's accounts.
    static QString mailAccountsScript();
};
