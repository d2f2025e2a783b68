// The claude stand-in: the parts of the Claude Code command line that Parlevo uses, driven by a
// scenario file so that tests can script what "Claude" does. See stand-ins/README.md.
#include "auth.h"
#include "common.h"
#include "options.h"
#include "session.h"
#include "shapes.h"

#include <csignal>
#include <unistd.h>

int main(int argc, char **argv)
{
    using namespace standin;
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "auth") {
        try {
            return authCommand({ args.begin() + 1, args.end() });
        } catch (const std::exception &e) {
            writeAll(STDERR_FILENO, std::string("claude stand-in: bad auth state: ") + e.what() + "\n");
            return 2;
        }
    }
    if (!args.empty() && (args[0] == "--version" || args[0] == "-v")) {
        writeAll(STDOUT_FILENO, std::string(shapes::version) + " (Claude Code)\n");
        return 0;
    }
    Options options;
    std::string error;
    if (!parseOptions(args, options, error)) {
        writeAll(STDERR_FILENO, error + "\n");
        return 1;
    }
    if (auto problem = checkOptions(options)) {
        writeAll(STDERR_FILENO, *problem + "\n");
        return 1;
    }
    if (!options.print || options.inputFormat != "stream-json") {
        writeAll(STDERR_FILENO, "claude stand-in: only print mode with --input-format stream-json is modelled\n");
        return 2;
    }
    std::vector<std::string> all(argv, argv + argc);
    try {
        Session session(options, all);
        return session.run();
    } catch (const std::exception &e) {
        // A scenario member of the wrong type: say which, instead of a bare abort.
        writeAll(STDERR_FILENO, std::string("claude stand-in: the scenario cannot be played: ") + e.what() + "\n");
        return 2;
    }
}
