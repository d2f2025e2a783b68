#pragma once

// A test executable whose test functions may throw. QtTest reports an exception that escapes a test
// function as "Caught unhandled exception" and then rethrows it, which ends the whole executable at
// the first one; here such an exception fails the test function it escaped from, with its type and
// text, and the next test function runs.
//
// It works by handing QtTest a copy of the test class's meta-object whose call function catches:
// QtTest calls every test function (and init/cleanup, and the data functions) through the
// meta-object that the test object gives out.

#include <QMetaObject>
#include <QTest>

namespace testsupport {

// Records the exception being handled as a failure of the current test function.
void failOnCurrentException(const char *file);

template<typename T>
class ExceptionsFail : public T
{
public:
    const QMetaObject *metaObject() const override { return &guarded(); }

    static inline const char *file = "";

private:
    static void call(QObject *object, QMetaObject::Call call, int id, void **args)
    {
        try {
            T::staticMetaObject.d.static_metacall(object, call, id, args);
        } catch (...) {
            failOnCurrentException(file);
        }
    }

    static const QMetaObject &guarded()
    {
        static const QMetaObject copy = [] {
            QMetaObject m = T::staticMetaObject;
            m.d.static_metacall = &ExceptionsFail::call;
            return m;
        }();
        return copy;
    }
};

} // namespace testsupport

// QTEST_GUILESS_MAIN with escaped exceptions failing their test function.
#define PARLEVO_TEST_MAIN(TestObject)                                                                                  \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QCoreApplication app(argc, argv);                                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        testsupport::ExceptionsFail<TestObject>::file = __FILE__;                                                      \
        testsupport::ExceptionsFail<TestObject> tc;                                                                    \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
