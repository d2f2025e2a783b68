/*
 * Turns the arguments into an Options value in one pass from left to right, then judges
 * combinations separately. The parser finds most names in tables that point at the field to fill,
 * so a further option of a known kind needs just a table entry. It stops at the first error, with
 * the fields set so far left as they are. checkOptions must run on the finished result because
 * options may come in any order.
 */
#include "options.h"

#include "common.h"

#include <map>

namespace standin {

namespace {

    const std::vector<std::string> permissionModes = {
        "acceptEdits", "auto", "bypassPermissions", "manual", "dontAsk", "plan", "default"
    };

    std::string joinModes()
    {
        std::string out;
        for (const auto &m : permissionModes) {
            if (m == "default")
                continue; // accepted but not listed, as in the real tool
            // The separator is empty for the first name, giving "acceptEdits", "auto" and so on,
            // each in quotes.
            out += (out.empty() ? "" : ", ") + std::string("\"") + m + "\"";
        }
        return out;
    }

} // namespace

bool parseOptions(const std::vector<std::string> &args, Options &o, std::string &error)
{
    // Options taking a value, by every spelling.
    const std::map<std::string, std::string *> text = {
        { "--input-format", &o.inputFormat },
        { "--output-format", &o.outputFormat },
        { "--permission-prompt-tool", &o.permissionPromptTool },
        { "--permission-mode", &o.permissionMode },
    };
    // These fields stay unset unless the option is given, so an empty value can be told from a
    // missing option. Both spellings of resume fill one field, and the last one given wins.
    const std::map<std::string, std::optional<std::string> *> optional = {
        { "--json-schema", &o.jsonSchema },
        { "--resume", &o.resume },
        { "-r", &o.resume },
        { "--session-id", &o.sessionId },
        { "--append-system-prompt", &o.appendSystemPrompt },
    };
    // Accepted and ignored: they change nothing the stand-in models.
    const std::map<std::string, bool> ignored = {
        { "--model", true },
        { "--system-prompt", true },
        { "--max-turns", true },
        { "--max-budget-usd", true },
        { "--fork-session", false },
        { "--debug", false },
        { "--include-partial-messages", false },
        { "--replay-user-messages", false },
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only the first '=' splits: "--resume=a=b" gives the value "a=b". Short names are not
        // split, so "-r=x" ends up as an unknown option.
        if (name.rfind("--", 0) == 0) {
            const auto eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
        }
        // Captures i by reference, so taking the next argument also makes the loop skip it. That
        // argument is taken whatever it looks like: "--resume --verbose" resumes "--verbose".
        auto takeValue = [&](std::string &out) {
            if (inlineValue) {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "error: option '" + name + " <value>' argument missing";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (name == "-p" || name == "--print") {
            o.print = true;
        } else if (name == "--verbose") {
            o.verbose = true;
        } else if (auto t = text.find(name); t != text.end()) {
            if (!takeValue(*t->second))
                return false;
            // takeValue has already stored the mode through the table's pointer, so the check
            // reads it back from o.
            if (name == "--permission-mode") {
                bool known = false;
                for (const auto &m : permissionModes)
                    known = known || m == o.permissionMode;
                if (!known) {
                    error = "error: option '--permission-mode <mode>' argument '" + o.permissionMode
                        + "' is invalid. Allowed choices are " + joinModes() + ".";
                    return false;
                }
            }
        } else if (auto p = optional.find(name); p != optional.end()) {
            std::string value;
            if (!takeValue(value))
                return false;
            *p->second = value;
        } else if (auto g = ignored.find(name); g != ignored.end()) {
            // The value is read only to step over it; otherwise the x in "--model x" would become
            // a positional argument.
            std::string value;
            if (g->second && !takeValue(value))
                return false;
        } else if (!name.empty() && name[0] == '-') {
            // A lone "-" or "--" also ends here, as there is no end-of-options marker.
            error = "error: unknown option '" + name + "'";
            return false;
        } else {
            o.positional.push_back(name);
        }
    }
    return true;
}

std::optional<std::string> checkOptions(const Options &o)
{
    // Tested first, so stream-json input with the default text output gets this message whether or
    // not --verbose is set.
    if (o.inputFormat == "stream-json" && o.outputFormat != "stream-json")
        return "Error: --input-format=stream-json requires output-format=stream-json.";
    if (o.print && o.outputFormat == "stream-json" && !o.verbose)
        return "Error: When using --print, --output-format=stream-json requires --verbose";
    // Only the syntax is checked and the parsed value is dropped, so any valid JSON passes, even
    // 42.
    if (o.jsonSchema) {
        try {
            (void)json::parse(*o.jsonSchema);
        } catch (const std::exception &) {
            return "Error: --json-schema is not valid JSON: JSON Parse error: Unexpected identifier";
        }
    }
    return std::nullopt;
}

} // namespace standin
