#pragma once

#include <optional>
#include <string>
#include <vector>

namespace standin {

// The command line of a run in print mode, as the real tool's option parser reads it: options in any
// order, "--name value" or "--name=value".
struct Options {
    bool print = false;
    bool verbose = false;
    std::string inputFormat = "text";
    std::string outputFormat = "text";
    std::string permissionPromptTool;
    std::string permissionMode = "default";
    std::optional<std::string> jsonSchema;
    std::optional<std::string> resume;
    std::optional<std::string> sessionId;
    std::optional<std::string> appendSystemPrompt;
    std::vector<std::string> positional;
};

// Parses `args` (without the program name). On a usage error, returns false and sets `error` to
// the text the real tool prints on standard error.
bool parseOptions(const std::vector<std::string> &args, Options &options, std::string &error);

// The usage errors the real tool reports after parsing (format combinations, a bad schema).
std::optional<std::string> checkOptions(const Options &options);

} // namespace standin
