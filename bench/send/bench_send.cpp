// bench_send [emails=100] [texts=100]
//
// Puts `emails` approved emails and `texts` approved texts (one recipient each, whose iMessage is
// confirmed at the first look) in send_requested at once and lets a started Worker's sending lane
// send them through the osascript stand-in. For each message the app's time is from its claim (the
// "Sending: " log line) to the log line written once `sent` is stored, minus the lifetime of the
// stand-in's osascript run for it. sqlite3's delivery check counts as the app's own time: it is the
// real program the app runs on a Mac too. Prints the median and 95th percentile for each kind.
//
// A draft that goes at once is first looked up (the recipient check: Contacts through osascript, then
// Mail's index through sqlite3 for whoever Contacts lacks). Up to 50 lookups of one recipient each,
// known in Contacts among 500 people, are timed and printed as what the check adds per message (the
// stand-in's node start-up included: a real Contacts read takes its own time).

#include "core/timing.h"
#include "mac/worker/recipient_check.h"
#include "mac/worker/worker.h"
#include "worker_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = std::min<qsizetype>(values.size() - 1, qsizetype(p * double(values.size() - 1) + 0.5));
    return values[at];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int emails = argc > 1 ? std::max(0, std::atoi(argv[1])) : 100;
    const int texts = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100;
    timing::setTestScale(1.0);
    WorkerHarness h;
    QString why;
    if (!h.setUp(&why)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(why));
        return 1;
    }
    Query sender = h.client()->from(u"senders"_s).insert({ { "address", "me@example.com" }, { "name", "Jo Bloggs" } });
    h.run(sender);
    const QString recipient = u"+447700900100"_s;
    QProcess::execute(u"sqlite3"_s,
        { Worker::chatDb(), u"insert into handle (id, service) values ('%1', 'iMessage');"_s.arg(recipient) });

    // The lane sends one message at a time, so each claim line is followed by its own outcome line.
    Worker *worker = Worker::instance();
    QElapsedTimer clock;
    clock.start();
    QList<QPair<QString, qint64>> lines; // log text, ms since the clock started
    QObject::connect(worker, &Worker::activityChanged, [&](const QStringList &log) {
        lines.append({ log.first().mid(7), clock.elapsed() });
    });
    worker->mailOk = true;
    if (!awaitFor(worker->start(), std::chrono::seconds(60))) {
        std::fprintf(stderr, "the worker did not start\n");
        return 1;
    }

    json batch = json::array();
    for (int i = 0; i < emails; ++i)
        batch.push_back({ { "transcript", "bench" },
            { "status", "send_requested" },
            { "kind", "email" },
            { "draft_from", "me@example.com" },
            { "draft_to", json::array({ "sam@example.com" }) },
            { "draft_subject", u"bench-mail-%1"_s.arg(i).toStdString() },
            { "draft_body", "Hi Sam,\n\nThe figures.\n\nJo\n" } });
    for (int i = 0; i < texts; ++i)
        batch.push_back({ { "transcript", "bench" },
            { "status", "send_requested" },
            { "kind", "text" },
            { "draft_to", json::array({ recipient.toStdString() }) },
            { "draft_body", u"bench-text-%1"_s.arg(i).toStdString() } });
    Query insert = h.client()->from(u"jobs"_s).insert(batch);
    h.run(insert);

    const size_t total = size_t(emails + texts);
    for (int waited = 0; waited < 3600; ++waited) {
        if (h.jobs(u"sent"_s).size() + h.jobs(u"drafted"_s).size() >= total)
            break;
        QTest::qWait(1000);
    }
    const size_t sent = h.jobs(u"sent"_s).size();
    awaitFor(worker->stop(), std::chrono::seconds(60));

    // The stand-in's runs, in the order the lane made them.
    QList<double> standInMs;
    for (const json &t : standins::readJsonLines(standins::stateDir(h.home()) + u"/osascript/times.jsonl"_s))
        standInMs.append(t["ended_ms"].get<double>() - t["started_ms"].get<double>());

    QList<double> mail;
    QList<double> text;
    qsizetype run = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].first.startsWith(u"Sending: "_s))
            continue;
        const QString &outcome = lines[i + 1].first;
        const bool isMail = outcome.startsWith(u"Sent to "_s);
        if (!isMail && !outcome.startsWith(u"Texted "_s))
            continue;
        const double own = run < standInMs.size() ? standInMs[run] : 0;
        ++run;
        (isMail ? mail : text).append(double(lines[i + 1].second - lines[i].second) - own);
    }

    std::printf("sent %zu of %zu\n", sent, total);
    const auto print = [](const char *kind, const QList<double> &ms) {
        std::printf("%-6s n=%-4lld app ms per message: median %.1f, p95 %.1f\n",
            kind,
            static_cast<long long>(ms.size()),
            percentile(ms, 0.5),
            percentile(ms, 0.95));
    };
    print("email", mail);
    print("text", text);
    std::printf("stand-in osascript run ms: median %.1f, p95 %.1f (left out above)\n",
        percentile(standInMs, 0.5),
        percentile(standInMs, 0.95));

    // The recipient check, as drafting runs it before releasing a draft at once.
    json people = json::array();
    for (int i = 0; i < 500; ++i)
        people.push_back({ { "name", u"Person %1"_s.arg(i).toStdString() },
            { "emails", json::array({ { { "value", u"person%1@example.com"_s.arg(i).toStdString() } } }) },
            { "phones", json::array({ { { "value", u"07700 9%1"_s.arg(i, 5, 10, QLatin1Char('0')).toStdString() } } }) } });
    standins::setContacts(h.home(), people);
    QList<double> checkMs;
    const int checks = std::max(1, std::min(emails + texts, 50));
    for (int i = 0; i < checks; ++i) {
        const QStringList recipients{ i % 2 ? u"person%1@example.com"_s.arg(i) : u"+4477009%1"_s.arg(i, 5, 10, QLatin1Char('0')) };
        QElapsedTimer one;
        one.start();
        const auto reason = awaitFor(RecipientCheck::holdReason(recipients), std::chrono::seconds(60));
        checkMs.append(double(one.elapsed()));
        if (!reason || *reason)
            std::fprintf(stderr,
                "the check held %s: %s\n",
                qPrintable(recipients.join(u", "_s)),
                reason ? qPrintable(**reason) : "no answer");
    }
    std::printf("recipient check n=%-4d ms per message: median %.1f, p95 %.1f\n",
        checks,
        percentile(checkMs, 0.5),
        percentile(checkMs, 0.95));
    h.tearDown();
    return sent == total ? 0 : 1;
}
