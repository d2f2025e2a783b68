#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Small helpers shared by the parts of the claude stand-in.
namespace standin {

using json = nlohmann::ordered_json;

// A fresh random lower-case UUID v4, as the real tool uses for session, message and line ids.
std::string uuid4();

// A random id in the tool's style: `prefix` followed by 24 hex digits (msg_…, toolu_…, req_…).
std::string shortId(const std::string &prefix);

// The current UTC time as ISO 8601 with milliseconds and "Z".
std::string isoNow();

// Microseconds since the Unix epoch, for file names that sort in start order.
long long nowMicros();

// Where the stand-ins keep their state for a test: $HOME/.stand-ins (HOME empty: the current folder).
std::string stateDir();

// Creates `path` and its missing parents; false when that failed.
bool makeDirs(const std::string &path);

// Reads a whole file; false when it cannot be read.
bool readFile(const std::string &path, std::string &out);

// Writes a whole file, replacing it; false on failure.
bool writeFile(const std::string &path, const std::string &text);

// Writes all of `text` to a file descriptor, retrying short writes.
void writeAll(int fd, const std::string &text);

} // namespace standin
