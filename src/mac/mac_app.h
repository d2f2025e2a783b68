#pragma once

#include "ui/theme.h"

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
