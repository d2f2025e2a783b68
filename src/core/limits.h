#pragma once

#include <QtGlobal>

// Sizes the app holds in memory for what another program writes.
namespace limits {

// The longest line of Claude Code's standard output the app buffers. Its largest real lines (a long
// conversation's result, a big file read) are a few megabytes; a line past this fails the run rather
// than exhausting memory. Standard error is kept up to the same size.
inline constexpr qsizetype outputLine = 64 * 1024 * 1024;

} // namespace limits
