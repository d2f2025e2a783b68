// Parlevo: the host executable. It owns no product logic: it starts the application and its one
// window, registers the native channels, and hands the window's engine to the App library.
#include "main.h"

#include "app_delegate.h"
#include "channel/messenger.h"
#include "main_window.h"
#include "quit_on_signal.h"
#include "single_instance.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <ctime>

Q_LOGGING_CATEGORY(lcHost, "parlevo.host", QtWarningMsg)

namespace {
// Milliseconds since this process started, for the start-up figure.
double sinceProcessStart()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    static const double start = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }();
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6 - start;
}
} // namespace

int main(int argc, char **argv)
{
    sinceProcessStart();
    QGuiApplication::setApplicationName(QStringLiteral("Parlevo"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("kestrune.co.uk"));
    AppDelegate::installNative(); // before the application object, which adopts it
    QGuiApplication app(argc, argv);

    SingleInstance instance;
    if (instance.handOverToRunning()) {
        qCDebug(lcHost) << "handed over to the running Parlevo";
        return 0;
    }
    instance.listen();

    QuitOnSignal quitOnSignal;
    AppDelegate delegate;
    Messenger messenger;
    MainWindow window(&messenger);
    QObject::connect(&window, &MainWindow::firstFrameShown, [] {
        qCDebug(lcHost, "first frame after %.1f ms", sinceProcessStart());
    });
    QObject::connect(&instance, &SingleInstance::reopenRequested, &delegate, [&delegate] {
        qCDebug(lcHost) << "reopen requested";
        delegate.handleReopen(AppDelegate::hasVisibleWindows());
    });

    parlevo::start(&window, &messenger);
    window.show();

    const int code = app.exec();
    qCDebug(lcHost) << "quitting with" << code;
    return code;
}
