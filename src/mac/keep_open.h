#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

// The keep-open watchdog: a bash script that launchd runs every minute, independently of the app. It
// reopens the app when it is not running, restarts it when the phone asks, and restarts it when it
// has stopped checking in although the backend answers. KeepOpen writes the script and its launchd
// agent, loads and unloads the agent, and tells whether it is loaded.
//
// A KeepOpen is a plain value (the home folder and the app bundle's path); the operations run their
// programs on the event loop, except `domain`, which runs `id -u` synchronously.
class KeepOpen
{
public:
    //! The launchd job's label.
    static constexpr const char label[] = "uk.co.kestrune.parlevo-keep-open";
    //! The preference that records the user's choice; absent means wanted.
    static constexpr const char preference[] = "parlevo.keep_open";

    KeepOpen(QString home, QString appPath);

    //! The watchdog for the running app, or nothing when the app does not run from a bundle inside
    //! /Applications or the user's own Applications folder (a build folder, a download, a disk image).
    static std::optional<KeepOpen> forThisApp();
    //! The rule of forThisApp for a resolved executable path and a home folder.
    static std::optional<KeepOpen> forExecutable(const QString &executable, const QString &home);

    QString home() const { return m_home; }
    QString appPath() const { return m_appPath; }
    QString supportDir() const;
    QString plist() const;
    QString script() const;
    QString logFile() const;
    QString heartbeat() const;
    QString lastRestart() const;
    QString pauseFile() const;

    //! "gui/" and the user's numeric id from `id -u`, run synchronously each time.
    static QString domain();

    //! The preference, true when it was never set.
    QCoro::Task<bool> wanted() const;
    //! `enable` when wanted, else false without touching anything.
    QCoro::Task<bool> start() const;
    //! Writes the script and the agent's property list, then loads the agent unless it is loaded with
    //! exactly these files already. True, or raises UserError "Could not start the reopen job: …"; the
    //! preference becomes true only on success.
    QCoro::Task<bool> enable() const;
    //! Unloads the agent and deletes both files (launchctl's answer is not examined); the preference
    //! becomes false. Always false.
    QCoro::Task<bool> disable() const;
    //! Whether the property list exists and launchd has the agent loaded.
    QCoro::Task<bool> status() const;

    //! The agent's property list: /bin/bash runs the script every 60 seconds.
    QString plistBody() const;
    //! The watchdog script, talking to the backend at `backendUrl` with `publishableKey`.
    QString scriptBody(const QString &backendUrl, const QString &publishableKey) const;

    //! A shell word for `text`: single quotes, each ' written as '\''.
    static QString q(const QString &text);
    //! `text` with &, < and > escaped for XML (quotes are left alone).
    static QString x(const QString &text);

private:
    QString target() const; // domain + "/" + label, as launchctl names the loaded job

    QString m_home;
    QString m_appPath;
};
