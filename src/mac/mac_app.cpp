/*
 * Turns two outside conditions, the backend session and the system palette, into cached flags that
 * QML properties read. Each is read once at construction and again on request or on a palette
 * event. A signal goes out only when the flag flips.
 */
#include "mac/mac_app.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

MacHome::MacHome(SessionCheck hasSession, QObject *parent)
    : QObject(parent)
    , m_hasSession(std::move(hasSession))
{
    m_dashboard = m_hasSession && m_hasSession();
}

void MacHome::choose()
{
    const bool dashboard = m_hasSession && m_hasSession();
    if (dashboard == m_dashboard)
        return;
    // Stored before the signal, so a slot that reads screen() already gets the new choice.
    m_dashboard = dashboard;
    Q_EMIT screenChanged();
}

ParlevoApp::ParlevoApp(MacHome *home, QObject *parent)
    : QObject(parent)
    , m_home(home)
    , m_lightTheme(buildTheme(Brightness::Light))
    , m_darkTheme(buildTheme(Brightness::Dark))
{
    followSystemAppearance();
    if (qApp)
        qApp->installEventFilter(this);
}

void ParlevoApp::followSystemAppearance()
{
    // Qt 6.4 has no colour-scheme hint: a dark window colour in the system palette means dark mode.
    const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    if (dark == m_dark)
        return;
    m_dark = dark;
    Q_EMIT darkChanged();
}

bool ParlevoApp::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        followSystemAppearance();
    // The base returns false, so the application still handles the event itself.
    return QObject::eventFilter(watched, event);
}
