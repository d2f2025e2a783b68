// A suite whose backend calls throw, run by tst_escaped_exceptions: each throw must fail only the test
// function it escaped from.
#include "await.h"
#include "core/errors.h"
#include "test_main.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>

namespace {

QCoro::Task<int> backendCall()
{
    // The wait suspends the coroutine, so the exception is raised when the timer resumes it and
    // has to travel through the task to `awaitFor`.
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw UserError(QStringLiteral("The backend said no"));
}

} // namespace

class ThrowingSuite : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aBackendCallThrows() { awaitFor(backendCall()); }
    void theNextFunctionRuns() { QVERIFY(true); }
    void aRowThrows_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::newRow("throws") << true;
        QTest::newRow("passes") << false;
    }
    void aRowThrows()
    {
        QFETCH(bool, throws);
        // An int has no `what()`, so only its type can be reported. The second row shows that a
        // throw fails its own row alone.
        if (throws)
            throw 42;
    }
    void anEventLoopCallbackThrows()
    {
        QTimer::singleShot(0, [] {
            throw std::runtime_error("thrown in a callback");
        });
        // Keeps the event loop running so that the timer fires, and the callback throws, while
        // this function is still the current one.
        QTest::qWait(50);
    }
    void theLastFunctionRuns() { QVERIFY(true); }
};

PARLEVO_TEST_MAIN(ThrowingSuite)
#include "throwing_suite.moc"
