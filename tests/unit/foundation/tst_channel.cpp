/*
 * Sends method calls through a Messenger and checks what the caller gets back: a value, an error
 * or not-implemented. Further cases cover answers that come from another thread, twice, too late
 * or not at all. Each test makes its own Messenger, so no handler carries over from one to the
 * next.
 */
#include "await.h"
#include "channel/method_channel.h"

#include <QCborArray>
#include <QCborMap>
#include <QTest>
#include <QThread>

#include <cstring>
#include <thread>

using namespace Qt::StringLiterals;

namespace {
// An echo channel: answers each call with its argument, an error, or not-implemented, by method name.
void registerEcho(Messenger *messenger)
{
    // The MethodChannel is a temporary that is gone after this statement, so the handler has to
    // stay registered with the messenger itself.
    MethodChannel(messenger, u"test/echo"_s).setMethodCallHandler([](const MethodCall &call, MethodChannel::Result r) {
        if (call.method == u"echo"_s)
            r.success(call.argument);
        else if (call.method == u"fail"_s)
            r.error(u"E42"_s, u"It went wrong."_s, call.argument);
        else
            r.notImplemented();
    });
}

// Waits for the answer so that tests can read as plain calls. An empty wait ends the whole run
// through qFatal, since there is no result to return and QVERIFY does not fit a function that
// returns a value.
MethodResult call(Messenger *m, const QString &channel, const QString &method, const QCborValue &arg = {})
{
    auto result = awaitFor(m->invokeMethod(channel, method, arg));
    if (!result)
        qFatal("channel call did not finish");
    return *result;
}
} // namespace

class TstChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void everyValueTypeRoundTrips_data()
    {
        QTest::addColumn<QCborValue>("value");
        QTest::newRow("null") << QCborValue(nullptr);
        // Undefined and null are different CBOR values, and the echo must not turn one into the
        // other.
        QTest::newRow("undefined") << QCborValue();
        QTest::newRow("true") << QCborValue(true);
        QTest::newRow("false") << QCborValue(false);
        // This is one beyond 2^53 in magnitude, which a double cannot hold: a detour through
        // double would come back ending in 992.
        QTest::newRow("int") << QCborValue(qint64(-9'007'199'254'740'993));
        QTest::newRow("double") << QCborValue(0.1);
        QTest::newRow("text") << QCborValue(u"naïve — \U0001F600"_s);
        // The length is given because the first byte is zero, where a plain C string would end.
        QTest::newRow("bytes") << QCborValue(QByteArray("\x00\xff\x10", 3));
        QTest::newRow("list") << QCborValue(QCborArray{ 1, u"two"_s, QCborArray{ 3.5 } });
        QTest::newRow("map") << QCborValue(QCborMap{ { u"a"_s, 1 }, { u"b"_s, QCborMap{ { u"c"_s, false } } } });
    }
    void everyValueTypeRoundTrips()
    {
        QFETCH(QCborValue, value);
        Messenger messenger;
        registerEcho(&messenger);
        const MethodResult r = call(&messenger, u"test/echo"_s, u"echo"_s, value);
        QVERIFY(r.isValue());
        QCOMPARE(r.value, value);
    }

    void errorsCarryCodeMessageAndDetails()
    {
        Messenger messenger;
        registerEcho(&messenger);
        const MethodResult r = call(&messenger, u"test/echo"_s, u"fail"_s, QCborMap{ { u"why"_s, 7 } });
        QVERIFY(r.isError());
        QCOMPARE(r.code, u"E42"_s);
        QCOMPARE(r.message, u"It went wrong."_s);
        QCOMPARE(r.details.toMap().value(u"why"_s).toInteger(), 7);
    }

    void unknownChannelOrMethodIsNotImplemented()
    {
        Messenger messenger;
        registerEcho(&messenger);
        QVERIFY(call(&messenger, u"test/none"_s, u"echo"_s).isNotImplemented());
        QVERIFY(call(&messenger, u"test/echo"_s, u"other"_s).isNotImplemented());
    }

    void laterAnswerFromAnotherThreadArrivesOnMainThreadOnce()
    {
        Messenger messenger;
        std::thread worker;
        // The handler returns at once and the thread keeps its own copies of call and r, so the
        // answer can come after the handler is done.
        MethodChannel(&messenger, u"test/slow"_s).setMethodCallHandler([&worker](const MethodCall &call, auto r) {
            worker = std::thread([call, r] {
                QThread::msleep(50);
                r.success(call.argument);
                r.success(u"second answer"_s); // ignored: one answer per call
                r.error(u"x"_s, u"ignored"_s);
            });
        });
        QThread *answeredOn = nullptr;
        // The pointers are passed as parameters, which are copied into the coroutine's frame. The
        // thread is noted right after co_await, so it is the one on which the caller resumes.
        auto task = [](Messenger *m, QThread **thread) -> QCoro::Task<MethodResult> {
            auto r = co_await m->invokeMethod(u"test/slow"_s, u"go"_s, QCborValue(5));
            *thread = QThread::currentThread();
            co_return r;
        };
        const auto r = awaitFor(task(&messenger, &answeredOn));
        // Joined before the checks, because a failed check returns early and destroying a thread
        // that was not joined ends the program.
        worker.join();
        QVERIFY(r && r->isValue());
        QCOMPARE(r->value.toInteger(), 5);
        QCOMPARE(answeredOn, QThread::currentThread());
        // The ignored second answers do not reach a later call.
        QCoreApplication::processEvents();
        registerEcho(&messenger);
        QCOMPARE(call(&messenger, u"test/echo"_s, u"echo"_s, 9).value.toInteger(), 9);
    }

    void answerAfterTheMessengerIsGoneIsDropped()
    {
        // A host still working when the App gives up and its messenger goes must not reach it later.
        // The messenger's memory is overwritten once it is gone, as a reuse would, so that touching it
        // fails here rather than at random.
        alignas(Messenger) unsigned char storage[sizeof(Messenger)];
        // Built in local storage so that the destructor can be run by hand while the memory stays
        // ours to overwrite.
        auto *messenger = new (storage) Messenger;
        std::thread worker;
        MethodChannel(messenger, u"test/late"_s).setMethodCallHandler([&worker](const MethodCall &, auto r) {
            worker = std::thread([r] {
                QThread::msleep(100);
                r.success(1);
            });
        });
        // The wait of 10 ms ends in an error well before the worker answers at 100 ms, so the
        // messenger is destroyed with that answer still to come.
        const auto r = awaitFor(messenger->invokeMethod(u"test/late"_s, u"go"_s, {}, std::chrono::milliseconds(10)));
        QVERIFY(r && r->isError());
        messenger->~Messenger();
        std::memset(storage, 0xff, sizeof storage);
        // After the join the late answer has been given, and processEvents then runs whatever it
        // may have queued for this thread.
        worker.join();
        QCoreApplication::processEvents();
    }

    void handlerThatDropsTheCallStillAnswers()
    {
        Messenger messenger;
        // The handler neither answers nor keeps its result object. The caller must then get an
        // error instead of waiting for an answer that cannot come.
        MethodChannel(&messenger, u"test/drop"_s).setMethodCallHandler([](const MethodCall &, auto) {});
        const MethodResult r = call(&messenger, u"test/drop"_s, u"x"_s);
        QVERIFY(r.isError());
        QCOMPARE(r.code, u"no-answer"_s);
    }
};

PARLEVO_TEST_MAIN(TstChannel)
#include "tst_channel.moc"
