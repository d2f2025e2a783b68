// The dashboard's responsiveness: the longest gap between two frames while a check runs whose
// `claude auth status` takes 3 s and whose automation answer takes 2 s, and the time from the signed-in
// home screen switching to the dashboard until its first frame. Offscreen, against a throwaway
// localbase and the stand-ins.
//   bench_ui [runs=3]
#include "core/coro.h"
#include "mac/worker/worker.h"
#include "ui/dashboard.h"
#include "ui/home.h"
#include "ui_harness.h"
#include "worker_harness.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

QCoro::Task<bool> slowAnswer(bool value)
{
    co_await pause(std::chrono::seconds(2));
    co_return value;
}

QCoro::Task<bool> quickAnswer(bool value)
{
    co_return value;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    uitest::setUp();
    qmlRegisterUncreatableType<MacHome>("Parlevo", 1, 0, "MacHome", u"made by the app"_s);
    WorkerHarness harness;
    QString why;
    if (!harness.setUp(&why)) {
        std::fprintf(stderr, "bench_ui: %s\n", qPrintable(why));
        return 1;
    }
    standins::setClaudeAuth(harness.home(), { { "loggedIn", true }, { "delay_ms", 3000 } });
    DashboardServices::install([] {
        DashboardServices s = DashboardServices::forThisMac();
        s.mailAllowed = [](bool) {
            return slowAnswer(true);
        };
        s.contactsAllowed = s.messagesAllowed = [](bool) {
            return quickAnswer(true);
        };
        // No host answers the channels here: the other permission steps answer at once.
        s.mailIndexReadable = s.loginItem = [] {
            return quickAnswer(true);
        };
        return s;
    });

    for (int run = 0; run < runs; ++run) {
        // The home screen as a sign-in leaves it: pairing first, then the dashboard.
        bool signedIn = false;
        MacHome home([&signedIn] {
            return signedIn;
        });
        auto view = uitest::show(u"MacHome.qml"_s, Brightness::Light, { { u"home"_s, QVariant::fromValue(&home) } });
        if (!QTest::qWaitForWindowExposed(view.get())) {
            std::fprintf(stderr, "bench_ui: no window\n");
            return 1;
        }
        QElapsedTimer clock;
        qint64 firstFrame = -1;
        qint64 last = -1;
        qint64 longestGap = 0;
        qint64 longestGapAt = 0;
        int frames = 0;
        QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&] {
            const qint64 now = clock.nsecsElapsed();
            if (firstFrame < 0)
                firstFrame = now;
            else if (now - last > longestGap) {
                longestGap = now - last;
                longestGapAt = now;
            }
            last = now;
            ++frames;
        });
        clock.start();
        signedIn = true;
        home.choose();
        // The check runs about 5 s (3 s status, 2 s automation); the spinners keep frames coming.
        DashboardState *state = nullptr;
        while (!state && clock.elapsed() < 5000) {
            QTest::qWait(1);
            state = view->rootObject()->findChild<DashboardState *>();
        }
        if (!state) {
            std::fprintf(stderr, "bench_ui: no dashboard\n");
            return 1;
        }
        QTest::qWait(200);
        const qint64 checkStart = clock.nsecsElapsed();
        longestGap = 0;
        while (state->checking() && clock.elapsed() < 30000)
            QTest::qWait(5);
        std::printf("run %d: first frame of the dashboard %.1f ms; check %.2f s, %d frames, longest gap %.1f ms "
                    "ending %.2f s into the check\n",
            run + 1,
            static_cast<double>(firstFrame) / 1e6,
            static_cast<double>(clock.nsecsElapsed() - checkStart) / 1e9,
            frames,
            static_cast<double>(longestGap) / 1e6,
            static_cast<double>(longestGapAt - checkStart) / 1e9);
        awaitFor(Worker::instance()->stop(), std::chrono::seconds(20));
    }
    harness.tearDown();
    return 0;
}
