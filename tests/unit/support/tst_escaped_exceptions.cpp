// An exception that escapes a test function fails that function with its text; the suite goes on.
#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

class TestEscapedExceptions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The suite runs as a separate process because its failures are intended and would otherwise
    // count as failures here.
    void failTheirTestFunctionAndTheSuiteGoesOn()
    {
        QProcess suite;
        // Merges stderr into stdout, so `readAll()` also returns what the suite printed there, for
        // the failure message below.
        suite.setProcessChannelMode(QProcess::MergedChannels);
        suite.start(QStringLiteral(THROWING_SUITE), { u"-o"_s, u"-,txt"_s });
        // Also false if the program can't be started or takes longer than 30 seconds.
        QVERIFY(suite.waitForFinished(30000));
        const QString out = QString::fromUtf8(suite.readAll());
        QCOMPARE(suite.exitStatus(), QProcess::NormalExit); // not ended by std::terminate
        // One each from the backend call, the "throws" row and the timer callback.
        QCOMPARE(suite.exitCode(), 3); // the number of failures
        // The passes matter as much as the failures: each follows a throw, and the one for
        // `cleanupTestCase()` shows that the suite reached its end.
        for (const QString &line :
            { u"FAIL!  : ThrowingSuite::aBackendCallThrows() Threw UserError: The backend said no"_s,
                u"PASS   : ThrowingSuite::theNextFunctionRuns()"_s,
                u"FAIL!  : ThrowingSuite::aRowThrows(throws) Threw int"_s,
                u"PASS   : ThrowingSuite::aRowThrows(passes)"_s,
                u"FAIL!  : ThrowingSuite::anEventLoopCallbackThrows() Threw std::runtime_error: thrown in a callback"_s,
                u"PASS   : ThrowingSuite::theLastFunctionRuns()"_s,
                u"PASS   : ThrowingSuite::cleanupTestCase()"_s })
            QVERIFY2(out.contains(line), qPrintable(u"missing \""_s + line + u"\" in:\n"_s + out));
    }
};

QTEST_GUILESS_MAIN(TestEscapedExceptions)
#include "tst_escaped_exceptions.moc"
