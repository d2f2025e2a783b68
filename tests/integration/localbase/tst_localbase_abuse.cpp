// localbase against hostile clients: each row of the table is one bad client. localbase must
// survive it, answer it as it should, and keep serving a healthy client while the row runs and after.

#include "abuse.h"
#include "localbase_fixture.h"

#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

class TestLocalbaseAbuse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<LocalbaseFixture>();
        QVERIFY2(m_backend->isReady(), qPrintable(m_backend->error()));
        m_healthy = std::make_unique<abuse::Healthy>(*m_backend);
        const QString problem = m_healthy->prepare();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void survivesEveryRowAndServesOthers_data()
    {
        QTest::addColumn<int>("row");
        for (size_t i = 0; i < abuse::rows().size(); ++i)
            QTest::newRow(abuse::rows()[i].name) << int(i);
    }

    void survivesEveryRowAndServesOthers()
    {
        QFETCH(int, row);
        const abuse::Outcome outcome = abuse::run(*m_backend, *m_healthy, abuse::rows()[size_t(row)], 1.0);
        QVERIFY2(outcome.alive, "localbase died");
        QVERIFY2(outcome.healthy.isEmpty(), qPrintable(u"healthy client: "_s + outcome.healthy));
        QVERIFY2(outcome.abuse.isEmpty(), qPrintable(outcome.abuse));
    }

    void cleanupTestCase()
    {
        m_healthy.reset();
        m_backend.reset();
    }

private:
    std::unique_ptr<LocalbaseFixture> m_backend;
    std::unique_ptr<abuse::Healthy> m_healthy;
};

QTEST_GUILESS_MAIN(TestLocalbaseAbuse)
#include "tst_localbase_abuse.moc"
