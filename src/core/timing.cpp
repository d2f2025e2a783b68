/*
 * Scales the app's waits by process-wide factors held in atomics. The general factor is read
 * lazily from the environment, and the poll factor, when set, replaces it for safety-net waits
 * only.
 */
#include "core/timing.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>

namespace timing {

namespace {
    std::atomic<double> g_scale{ 0.0 }; // 0: not read yet
    std::atomic<double> g_pollScale{ 0.0 }; // 0: as g_scale

    double fromEnvironment()
    {
        bool ok = false;
        const double v = qgetenv("PARLEVO_TEST_TIME_SCALE").toDouble(&ok);
        return ok && v > 0 ? v : 1.0;
    }
} // namespace

double scale()
{
    double s = g_scale.load();
    // Threads racing here at worst read the same variable twice. A stored factor is above 0, so
    // the 0 marker cannot return.
    if (s == 0.0) {
        s = fromEnvironment();
        g_scale.store(s);
    }
    return s;
}

void setTestScale(double factor)
{
    g_scale.store(factor > 0 ? factor : 1.0);
}

namespace {
    ms scaledBy(ms d, double s)
    {
        if (s == 1.0)
            return d;
        // The product is truncated, so 300 ms at 0.001 would be 0 and turn a poll into a busy
        // loop; the floor makes it 1 ms.
        return std::max(ms(1), ms(static_cast<long long>(static_cast<double>(d.count()) * s)));
    }
} // namespace

ms scaled(ms d)
{
    return scaledBy(d, scale());
}

ms safetyNet(ms d)
{
    const double s = g_pollScale.load();
    // The poll factor is used instead of the general one, not multiplied with it.
    return s > 0 ? scaledBy(d, s) : scaled(d);
}

void setTestPollScale(double factor)
{
    g_pollScale.store(factor > 0 ? factor : 0.0);
}

} // namespace timing
