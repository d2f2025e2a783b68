// bench_abuse [scale=4] [rounds=1] [row...]
//
// Starts a private localbase and runs the abuse table of the tests against it, each row `scale`
// times larger where it has a size (pipelined bytes, channels), while a healthy client probes health,
// a REST select and a realtime delivery. Prints, per row, the healthy client's latencies (p50, p99,
// worst), localbase's peak resident memory, and whether the row and the healthy client were served
// as they should be. Each row runs `rounds` times, its latencies pooled, so that a p99 rests on more
// than a handful of probes; naming rows (any part of their name) runs only those.

#include "abuse.h"
#include "localbase_fixture.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double scale = argc > 1 ? std::max(1.0, QByteArray(argv[1]).toDouble()) : 4.0;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 1;
    QStringList only;
    for (int i = 3; i < argc; ++i)
        only.append(QString::fromLocal8Bit(argv[i]));
    LocalbaseFixture backend;
    if (!backend.isReady()) {
        std::fprintf(stderr, "bench_abuse: %s\n", qPrintable(backend.error()));
        return 1;
    }
    abuse::Healthy healthy(backend);
    if (const QString problem = healthy.prepare(); !problem.isEmpty()) {
        std::fprintf(stderr, "bench_abuse: %s\n", qPrintable(problem));
        return 1;
    }
    std::printf(
        "scale %.1f, %d round(s); latencies of the healthy client's slowest step per probe, in ms\n", scale, rounds);
    std::printf("%-52s %6s %8s %8s %8s %10s  %s\n", "row", "probes", "p50", "p99", "worst", "peak MB", "outcome");
    int failures = 0;
    for (const abuse::Row &row : abuse::rows()) {
        const QString name = QString::fromUtf8(row.name);
        if (!only.isEmpty() && std::none_of(only.begin(), only.end(), [&](const QString &part) {
                return name.contains(part);
            }))
            continue;
        abuse::Outcome o;
        for (int round = 0; round < rounds && o.alive && o.healthy.isEmpty() && o.abuse.isEmpty(); ++round) {
            abuse::Outcome one = abuse::run(backend, healthy, row, scale);
            one.latenciesMs.insert(one.latenciesMs.begin(), o.latenciesMs.begin(), o.latenciesMs.end());
            one.peakRssKb = std::max(one.peakRssKb, o.peakRssKb);
            o = std::move(one);
        }
        QString outcome = u"ok"_s;
        if (!o.alive)
            outcome = u"localbase died"_s;
        else if (!o.healthy.isEmpty())
            outcome = u"healthy: "_s + o.healthy;
        else if (!o.abuse.isEmpty())
            outcome = o.abuse;
        failures += outcome != u"ok"_s;
        std::printf("%-52s %6zu %8.1f %8.1f %8.1f %10.1f  %s\n",
            row.name,
            o.latenciesMs.size(),
            percentile(o.latenciesMs, 0.5),
            percentile(o.latenciesMs, 0.99),
            percentile(o.latenciesMs, 1.0),
            double(o.peakRssKb) / 1024,
            qPrintable(outcome));
        std::fflush(stdout);
        if (!o.alive)
            return 1;
    }
    return failures == 0 ? 0 : 1;
}
