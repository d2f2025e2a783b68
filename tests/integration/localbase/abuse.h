#pragma once

#include "localbase_fixture.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// Hostile clients of localbase, one per row, and a healthy client that must keep being served while
// they run. Shared by the abuse test and its benchmark. Everything goes to 127.0.0.1; every loop is
// bounded in count and in time.
namespace abuse {

struct Target {
    quint16 port = 0;
    QByteArray publishableKey;
    qint64 pid = 0;
    double scale = 1; // the benchmark sends more; the test the least that shows the fault
};

struct Row {
    const char *name;
    //! Sends the row's traffic and checks localbase's answers; empty when they were as they should
    //! be, otherwise what was wrong. Runs on a thread of its own: no Qt objects.
    std::function<QString(const Target &)> run;
};

//! The table: every row a single bad client.
const std::vector<Row> &rows();

struct Outcome {
    QString abuse; // what the row found wrong, if anything
    QString healthy; // what the healthy client found wrong, if anything
    bool alive = true; // localbase still running afterwards
    std::vector<double> latenciesMs; // each probe of the healthy client, while and after the row ran
    qint64 peakRssKb = 0; // localbase's resident memory at its highest while the row ran
    qint64 baselineRssKb = 0;
};

// A signed-in user with a realtime subscription to its jobs, probing health, a REST select and an
// insert delivered over realtime.
class Healthy
{
public:
    explicit Healthy(const LocalbaseFixture &backend);
    ~Healthy();
    //! Signs up and subscribes; empty when ready, otherwise why not.
    QString prepare();
    //! One probe of all three, each within `bound`; empty when every one succeeded.
    QString probe(std::chrono::milliseconds bound, double *ms);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

//! Runs `row` against `backend` while `healthy` keeps probing, then probes once more.
Outcome run(const LocalbaseFixture &backend, Healthy &healthy, const Row &row, double scale);

//! The resident memory of process `pid` in kB (0 when it is gone).
qint64 residentKb(qint64 pid);

//! Whether process `pid` is still running (not gone, not a zombie).
bool running(qint64 pid);

} // namespace abuse
