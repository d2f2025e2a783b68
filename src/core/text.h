#pragma once

#include <QString>

#include <chrono>

// The two text helpers every part of the app shares.

// The current time in UTC as ISO 8601: "2026-12-16T06:26:34.123Z", or with three more digits of
// microseconds when these are not zero ("2026-12-16T06:26:34.123456Z").
QString now();

// The same form for a given instant (for tests and for callers that hold a time already).
QString isoTime(std::chrono::system_clock::time_point t);

// `text` cut to `max` UTF-16 code units, the last being "…", when it is longer; otherwise unchanged.
QString shortText(const QString &text, int max = 60);
