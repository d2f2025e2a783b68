#pragma once

#include <chrono>

// Every duration the app waits for, in one place. Production uses these values exactly; tests may
// shrink them all at once through the test time scale (PARLEVO_TEST_TIME_SCALE, or setTestScale()).
namespace timing {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

inline constexpr ms lanePause = 3s; // an idle worker lane looks again after this
inline constexpr ms lanePauseFeedHealthy = 60s; // ... or after this while the jobs feed is healthy
inline constexpr ms reportInterval = 30s; // the worker's check-in
inline constexpr ms askPoll = 2s; // a permission question's answer is polled this often
inline constexpr ms askPollFeedHealthy = 30s; // ... or this often while the jobs feed is healthy
inline constexpr ms askLimit = 60min; // ... and waited for at most this long
inline constexpr ms dashboardCheck = 20s; // the dashboard's periodic environment check
inline constexpr ms keeperRetry = 60s; // the sign-in keeper's retry
inline constexpr ms watchPoll = 300ms; // a job process's exit file is polled this often
inline constexpr ms watchGrace = 1s; // grace after a job process's exit before cleanup
inline constexpr ms runnerReloadPoll = 250ms; // polls while an outdated runner reloads (40 of them)
inline constexpr ms runnerOpenPoll = 500ms; // polls while a new runner window opens (60 of them)
inline constexpr ms liveRetryShort = 2s; // first retries of a live stream
inline constexpr ms liveRetryLong = 15s; // later retries of a live stream
inline constexpr ms realtimeHeartbeat = 25s; // the realtime connection's heartbeat (the service wants one within 60 s)
inline constexpr ms heartbeatLate = 10s; // a heartbeat unanswered this long: the connection counts as down
inline constexpr ms httpHead = 30s; // an HTTP response head must arrive within this
inline constexpr ms quickProcess = 10s; // an automation question that must not prompt
inline constexpr ms appLaunchWait = 15s; // the host waits this long for an app it opened to ask it again
inline constexpr ms appLaunchSettle = 1500ms; // ... and then this long before it asks
inline constexpr ms toolProcess = 20s; // claude's status, the Mail accounts script, osascript runs
inline constexpr ms scriptProcess = 120s; // each Mail or Messages script
inline constexpr ms recipientLookup = 20s; // each lookup of a fresh draft's recipients (Contacts, Mail's index)
inline constexpr ms progressEvery = 4s; // at most one progress write per this much time
inline constexpr ms deliveryPoll = 2s; // the Messages delivery check
inline constexpr ms finalWriteRetry = 1s; // a job's failed final write is tried again after this, doubling
inline constexpr ms finalWriteRetryMax = 15s; // ... up to this between tries
inline constexpr ms finalWriteLimit = 2min; // ... for this long before the lane leaves it to the sweep
inline constexpr ms ownerSilence = 10min; // a Mac not checked in for this long no longer holds its jobs

// The factor every duration above is multiplied by: 1 in production. Read once from
// PARLEVO_TEST_TIME_SCALE (a positive decimal), unless setTestScale() was called first.
double scale();
void setTestScale(double factor);

// `d` scaled by the test time scale, never below one millisecond.
ms scaled(ms d);

// The worker's slow safety-net polls, those it keeps while the jobs feed is healthy (the idle lanes'
// pause and a permission question's poll), which a wake from the feed cuts short: scaled() like every
// other wait, unless a test stretched them with setTestPollScale() so far that only a wake can end
// them while the rest, the fast pace without a healthy feed included, keeps its own.
ms safetyNet(ms d);
void setTestPollScale(double factor); // 0: back to the test time scale

} // namespace timing
