#pragma once

#include "ui/theme.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

// The home screen's chooser: the pairing screen while the Mac has no backend session, the dashboard
// while it has one. It holds nothing of its own: each choice reads the current session afresh.
class MacHome : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen NOTIFY screenChanged)
public:
    using SessionCheck = std::function<bool()>;
    explicit MacHome(SessionCheck hasSession, QObject *parent = nullptr);

    // "pair" or "dashboard".
    QString screen() const { return m_dashboard ? QStringLiteral("dashboard") : QStringLiteral("pair"); }

    //! Chooses again from the current session; run at the first build and on every auth state event
    //! (whatever its contents, errors included). The shown screen, and its state, stay when the choice
    //! does not change.
    void choose();

Q_SIGNALS:
    void screenChanged();

private:
    SessionCheck m_hasSession;
    bool m_dashboard = false;
};

// The pairing screen's state: the code as typed (at most nine characters), whether a pairing is under
// way, and the last failure's message. The screen makes a fresh one each time it is shown.
class PairScreenState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString keyNotice READ keyNotice NOTIFY keyNoticeChanged)
public:
    static constexpr int codeLength = 9;

    //! Follows the process's sign-in keeper, when there is one, for keyNotice().
    explicit PairScreenState(QObject *parent = nullptr);

    QString code() const { return m_code; }
    //! Longer input is cut at nine characters; nothing else is filtered.
    void setCode(const QString &code);
    bool busy() const { return m_busy; }
    //! The last failure's message; empty while there is none.
    QString error() const { return m_error; }
    //! Why this Mac is back at pairing when its key was taken back; empty otherwise.
    QString keyNotice() const;
    static QString keyTakenBackText();

    //! Pairs with the code as typed. Not held back while a pairing is under way: the busy state only
    //! disables the button.
    Q_INVOKABLE void pair();

Q_SIGNALS:
    void codeChanged();
    void busyChanged();
    void errorChanged();
    void keyNoticeChanged();

private:
    QCoro::Task<> pairing(QString code);
    void setBusy(bool busy);
    void setError(const QString &error);

    QString m_code;
    bool m_busy = false;
    QString m_error;
};

// The app root: its title, its two themes and which one shows, and the home screen.
class ParlevoApp : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(Theme theme READ theme NOTIFY darkChanged)
    Q_PROPERTY(Theme lightTheme READ lightTheme CONSTANT)
    Q_PROPERTY(Theme darkTheme READ darkTheme CONSTANT)
    Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)
    Q_PROPERTY(MacHome *home READ home CONSTANT)
public:
    explicit ParlevoApp(MacHome *home, QObject *parent = nullptr);

    QString title() const { return QStringLiteral("Parlevo"); }
    bool dark() const { return m_dark; }
    Theme theme() const { return m_dark ? m_darkTheme : m_lightTheme; }
    Theme lightTheme() const { return m_lightTheme; }
    Theme darkTheme() const { return m_darkTheme; }
    int themeAnimationMs() const { return 200; }
    MacHome *home() const { return m_home; }

    // Follows the system appearance: called when the application's palette changes.
    void followSystemAppearance();

Q_SIGNALS:
    void darkChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    MacHome *m_home;
    Theme m_lightTheme;
    Theme m_darkTheme;
    bool m_dark = false;
};
