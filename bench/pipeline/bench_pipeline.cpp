// bench_pipeline [jobs=200]
//
// Posts `jobs` answer jobs at once to a private localbase and lets a started Worker (two drafting
// lanes, the real zsh runner, the claude stand-in answering at once) carry them out. For each job the
// app's overhead is the time from its claim (the "Working on" log line) to the moment the answer was
// written (`finished_at`), minus the claude run's own lifetime (its record file's name and last
// change). Prints the median and 95th percentile of that overhead and of the whole job's (from the
// claim request to the end of notify, minus claude's time), the jobs per minute, and where the median
// job's whole overhead went, from the moments the worker and the terminal run report to a stage
// recorder.

#include "core/timing.h"
#include "mac/terminal_claude.h"
#include "mac/worker/worker.h"
#include "worker_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    timing::setTestScale(1.0);
    WorkerHarness h;
    QString why;
    if (!h.setUp(&why)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(why));
        return 1;
    }
    standins::setClaudeScenario(h.home(), { { "answer", "Ok." } });

    Worker *worker = Worker::instance();
    QHash<QString, qint64> claimedAt; // transcript -> ms since the epoch
    QObject::connect(worker, &Worker::activityChanged, [&claimedAt](const QStringList &lines) {
        const QString prefix = u"Working on: "_s;
        const qsizetype at = lines.first().indexOf(prefix);
        if (at >= 0)
            claimedAt.insert(lines.first().mid(at + prefix.size()), QDateTime::currentMSecsSinceEpoch());
    });
    // Moments of each run, by transcript (the run's title): ms since the epoch.
    QHash<QString, QHash<QString, qint64>> stages;
    QHash<QString, QString> titleOfDir;
    TerminalClaude::setStageRecorder([&](const QString &run, const char *stage, const QString &dir, qint64 at) {
        if (!run.isEmpty() && !dir.isEmpty())
            titleOfDir.insert(dir, run);
        const QString title = run.isEmpty() ? titleOfDir.value(dir) : run;
        if (!title.isEmpty())
            stages[title].insert(QString::fromLatin1(stage), at);
    });
    worker->claudePath = h.claudePath();
    worker->claudeOk = true;
    if (!awaitFor(worker->start(), std::chrono::seconds(60))) {
        std::fprintf(stderr, "the worker did not start\n");
        return 1;
    }

    json batch = json::array();
    for (int i = 0; i < count; ++i)
        batch.push_back({ { "transcript", u"bench-%1"_s.arg(i, 4, 10, QChar(u'0')).toStdString() } });
    Query insert = h.client()->from(u"jobs"_s).insert(batch);
    h.run(insert);

    json answered;
    for (int waited = 0; waited < 3600; ++waited) {
        answered = h.jobs(u"answered"_s);
        if (answered.size() >= size_t(count) || !h.jobs(u"failed"_s).empty())
            break;
        QTest::qWait(1000);
    }
    awaitFor(worker->stop(), std::chrono::seconds(60));

    TerminalClaude::setStageRecorder({});

    // Claude's own time per transcript, from the stand-in's run records.
    QHash<QString, qint64> claudeMs;
    const QDir runs(standins::stateDir(h.home()) + u"/claude/runs"_s);
    for (const QFileInfo &file : runs.entryInfoList({ u"*.jsonl"_s }, QDir::Files)) {
        const qint64 startedMs = file.baseName().section(u'-', 0, 0).toLongLong() / 1000;
        const qint64 endedMs = file.lastModified().toMSecsSinceEpoch();
        for (const auto &entry : standins::readJsonLines(file.filePath())) {
            if (!entry.contains("stdin"))
                continue;
            const QString line = QString::fromStdString(entry["stdin"].get<std::string>());
            const qsizetype at = line.indexOf(u"bench-"_s);
            if (at >= 0) {
                claudeMs.insert(line.mid(at, 10), endedMs - startedMs);
                stages[line.mid(at, 10)].insert(u"claude started"_s, startedMs);
                stages[line.mid(at, 10)].insert(u"claude ended"_s, endedMs);
            }
        }
    }

    // The parts of the whole overhead, each from one moment to the next; claude's own time lies between
    // "claude started" and "claude ended" and is not one of them. "finished" is the answer's
    // `finished_at`, stamped just before the final update is sent.
    const std::pair<const char *, const char *> parts[] = {
        { "claim asked", "claimed" },
        { "claimed", "asked" },
        { "asked", "window ready" },
        { "window ready", "handed over" },
        { "handed over", "claude started" },
        { "claude ended", "output ended" },
        { "output ended", "exit seen" },
        { "exit seen", "finished" },
        { "finished", "written" },
        { "written", "notified" },
    };
    const char *partNames[] = {
        "claim request",
        "queries before the run",
        "window check",
        "job directory, pipes and files",
        "runner pick-up to claude's start",
        "claude's end to end of output",
        "end of output to exit status",
        "exit status to answer stamped",
        "final update",
        "notify",
    };
    std::vector<std::pair<double, QString>> byOverhead;

    std::vector<double> overhead, whole;
    qint64 first = std::numeric_limits<qint64>::max(), last = 0;
    for (const auto &row : answered) {
        const QString transcript = QString::fromStdString(row["transcript"].get<std::string>());
        const qint64 finished =
            QDateTime::fromString(QString::fromStdString(row["finished_at"].get<std::string>()), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        if (!claimedAt.contains(transcript) || !claudeMs.contains(transcript))
            continue;
        first = std::min(first, claimedAt[transcript]);
        last = std::max(last, finished);
        overhead.push_back(double(finished - claimedAt[transcript] - claudeMs[transcript]));
        QHash<QString, qint64> &moments = stages[transcript];
        moments.insert(u"claimed"_s, claimedAt[transcript]);
        moments.insert(u"finished"_s, finished);
        if (moments.contains(u"claim asked"_s) && moments.contains(u"notified"_s)) {
            whole.push_back(double(moments[u"notified"_s] - moments[u"claim asked"_s] - claudeMs[transcript]));
            byOverhead.emplace_back(whole.back(), transcript);
        }
    }
    h.tearDown();
    if (overhead.empty()) {
        std::fprintf(stderr, "no job was measured (%zu answered)\n", answered.size());
        return 1;
    }
    const auto percentile = [](std::vector<double> values, double fraction) {
        std::sort(values.begin(), values.end());
        return values.empty() ? -1.0 : values[std::min(values.size() - 1, size_t(double(values.size()) * fraction))];
    };
    const double minutes = double(last - first) / 60000.0;
    std::printf("jobs answered: %zu of %d\n", answered.size(), count);
    std::printf("overhead per job (claim to answer written, minus claude's time): median %.0f ms, p95 %.0f ms\n",
        percentile(overhead, 0.5),
        percentile(overhead, 0.95));
    std::printf("whole job's overhead (claim request to notified, minus claude's time): median %.0f ms, p95 %.0f ms\n",
        percentile(whole, 0.5),
        percentile(whole, 0.95));
    std::printf("throughput: %.1f jobs per minute\n", minutes > 0 ? double(overhead.size()) / minutes : 0.0);
    if (byOverhead.empty())
        return 0;

    // The median job's parts, and beside them each part's median over all jobs.
    std::sort(byOverhead.begin(), byOverhead.end());
    const auto medianJob = stages.value(byOverhead[byOverhead.size() / 2].second);
    std::printf("where the median job's whole %.0f ms went (median over all jobs in brackets):\n",
        byOverhead[byOverhead.size() / 2].first);
    for (size_t i = 0; i < std::size(parts); ++i) {
        const QString from = QString::fromLatin1(parts[i].first), to = QString::fromLatin1(parts[i].second);
        std::vector<double> all;
        for (const auto &[value, transcript] : byOverhead) {
            const auto moments = stages.value(transcript);
            if (moments.contains(from) && moments.contains(to))
                all.push_back(double(moments[to] - moments[from]));
        }
        const bool known = medianJob.contains(from) && medianJob.contains(to);
        std::printf("  %-34s %6.0f ms  (%.0f ms)\n",
            partNames[i],
            known ? double(medianJob[to] - medianJob[from]) : -1.0,
            percentile(all, 0.5));
    }
    return 0;
}
