#include "ui/home.h"

#include "core/errors.h"
#include "data/api.h"
#include "mac/keep_signed_in.h"
#include "mac/system.h"

#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QPointer>

using namespace Qt::StringLiterals;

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
    m_dashboard = dashboard;
    Q_EMIT screenChanged();
}

PairScreenState::PairScreenState(QObject *parent)
    : QObject(parent)
{
    if (KeepSignedIn *keeper = keepSignedIn())
        connect(keeper, &KeepSignedIn::keyTakenBackChanged, this, &PairScreenState::keyNoticeChanged);
}

QString PairScreenState::keyTakenBackText()
{
    return u"This Mac's key no longer works: it was taken back from your phone, or your account was signed out "
           u"everywhere. Pair this Mac again to use it."_s;
}

QString PairScreenState::keyNotice() const
{
    const KeepSignedIn *keeper = keepSignedIn();
    return keeper && keeper->keyTakenBack() ? keyTakenBackText() : QString();
}

void PairScreenState::setCode(const QString &code)
{
    const QString cut = code.left(codeLength);
    if (cut == m_code)
        return;
    m_code = cut;
    Q_EMIT codeChanged();
}

void PairScreenState::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void PairScreenState::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
}

void PairScreenState::pair()
{
    setBusy(true);
    setError({});
    pairing(m_code);
}

QCoro::Task<> PairScreenState::pairing(QString code)
{
    // Detached from pair(): the screen may be gone when the answer comes.
    QPointer<PairScreenState> self(this);
    QString failure;
    try {
        co_await Api::pairFinish(code, MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper);
    } catch (const std::exception &e) {
        failure = errorText(e);
        if (failure.isEmpty()) // a failure must show, and an empty message would not
            failure = u"Pairing failed"_s;
    }
    if (!self)
        co_return;
    // A failure raised with a message shows the message alone.
    if (!failure.isNull()) {
        const QString prefix = u"Exception: "_s;
        if (const auto at = failure.indexOf(prefix); at >= 0)
            failure.remove(at, prefix.size());
        setError(failure);
    }
    // A success needs nothing more: the signed-in event makes the home screen show the dashboard.
    setBusy(false);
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
    // The app's icon is also its windows' icon (the Dock takes the bundle's own on macOS).
    if (qobject_cast<QGuiApplication *>(qApp))
        QGuiApplication::setWindowIcon(QIcon(u":/parlevo/icon.png"_s));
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
    return QObject::eventFilter(watched, event);
}
