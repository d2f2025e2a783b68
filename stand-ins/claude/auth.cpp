/*
 * Acts out the `auth status` and `auth login` commands with a JSON state file in place of a real
 * account. authCommand() picks the command; login() records a sign-in in the file and status()
 * reports from it, so a status after a successful login finds it. Members of the same file can
 * also delay, replace or prefix the status output and set its exit code.
 */
#include "auth.h"

#include "common.h"

#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace standin {

namespace {

    std::string authFile()
    {
        return stateDir() + "/claude/auth.json";
    }

    // The result is an object in every case: a missing file, broken JSON or a top-level array such
    // as `[1]` all give an empty one, which reads as signed out. Callers can therefore look up
    // members without checking the type.
    json loadState()
    {
        std::string text;
        if (!readFile(authFile(), text))
            return json::object();
        try {
            auto state = json::parse(text);
            return state.is_object() ? state : json::object();
        } catch (const std::exception &) {
            return json::object();
        }
    }

    std::string home()
    {
        // getenv() gives null when HOME is unset, and a std::string must not be built from null.
        const char *h = std::getenv("HOME");
        return h ? h : "";
    }

    // The status object the real tool prints for the state's sign-in method, members in its order,
    // then the state's own members laid over it (a null member in the state removes it).
    // Only the JSON value true signs in; the text "true" does not.
    bool signedIn(const json &state)
    {
        // contains() comes first because `[]` on a const object may not be used with a missing
        // key.
        return state.contains("loggedIn") && state["loggedIn"] == json(true);
    }

    std::string authMethod(const json &state, bool loggedIn)
    {
        if (state.contains("authMethod") && state["authMethod"].is_string())
            return state["authMethod"].get<std::string>();
        return loggedIn ? "claude.ai" : "none";
    }

    json statusObject(const json &state)
    {
        const bool loggedIn = signedIn(state);
        const std::string method = authMethod(state, loggedIn);
        json out;
        out["loggedIn"] = loggedIn;
        // A method in the state counts only with a sign-in: `{"authMethod": "api_key"}` alone
        // reports "none".
        out["authMethod"] = loggedIn ? method : "none";
        out["apiProvider"] = "firstParty";
        out["analyticsDisabled"] = false;
        out["projectsDirectory"] = home() + "/.claude/projects";
        out["configDirectory"] = home() + "/.claude";
        out["loginExpiresAt"] = nullptr;
        out["consoleProfileSignInOffered"] = true;
        if (loggedIn && method == "claude.ai") {
            out["email"] = "test.user@example.com";
            out["orgId"] = "00000000-0000-4000-8000-000000000002";
            out["orgName"] = "Test Org";
            out["subscriptionType"] = "max";
            out["storedClaudeAiLogin"] = true;
            out["planTier"] = "max_20x";
        } else if (loggedIn && method == "api_key") {
            out["apiKeySource"] = "ANTHROPIC_API_KEY";
        }
        // These members steer status() itself, so they are kept out of the printed object.
        static const char *knobs[] = { "stdout", "before", "delay_ms", "exit_code" };
        for (const auto &[key, value] : state.items()) {
            bool knob = false;
            for (const char *k : knobs)
                knob = knob || key == k;
            // authMethod was settled above; copying it again would put a method back into a
            // signed-out status.
            if (knob || key == "authMethod")
                continue;
            // For example, a signed-in state with `"email": null` and `"orgName": "Other Org"`
            // prints no email and the changed name.
            if (value.is_null())
                out.erase(key);
            else
                out[key] = value;
        }
        return out;
    }

    std::string textForm(const json &status)
    {
        // Reads the merged status, not the raw state, so members changed or removed there show in
        // the text form too.
        if (!signedIn(status))
            return "Not logged in. Run claude auth login to authenticate.\n";
        const std::string method = authMethod(status, true);
        if (method == "api_key")
            return "API key: ANTHROPIC_API_KEY\n";
        if (method == "oauth_token")
            return "OAuth token: CLAUDE_CODE_OAUTH_TOKEN\n";
        std::string out = "Login method: Claude Max account\n";
        if (status.contains("orgName") && status["orgName"].is_string())
            out += "Organization: " + status["orgName"].get<std::string>() + "\n";
        if (status.contains("email") && status["email"].is_string())
            out += "Email: " + status["email"].get<std::string>() + "\n";
        return out;
    }

    int status(const std::vector<std::string> &args)
    {
        const json state = loadState();
        if (state.contains("delay_ms") && state["delay_ms"].is_number()) {
            // The wait comes before any output, so a caller sees nothing until it is over. A
            // fraction is cut off: 250.7 waits 250 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(state["delay_ms"].get<long long>()));
        }
        const json object = statusObject(state);
        bool text = false;
        for (const auto &a : args)
            text = text || a == "--text";
        std::string out;
        // `before` is put in front of whatever follows, while `stdout` replaces the whole report,
        // in both forms, and gets no line break added. With "note " and "{}" the output is "note
        // {}".
        if (state.contains("before") && state["before"].is_string())
            out += state["before"].get<std::string>();
        if (state.contains("stdout") && state["stdout"].is_string())
            out += state["stdout"].get<std::string>();
        else
            out += text ? textForm(object) : object.dump(2) + "\n";
        writeAll(STDOUT_FILENO, out);
        // An integer here overrides the usual code, whatever was printed; otherwise 0 means signed
        // in and 1 not.
        if (state.contains("exit_code") && state["exit_code"].is_number_integer())
            return state["exit_code"].get<int>();
        return signedIn(object) ? 0 : 1;
    }

    int login()
    {
        // The prompt is only printed: no input is read, and the sign-in goes ahead at once.
        writeAll(STDOUT_FILENO,
            "Opening browser to sign in…\nIf the browser didn't open, visit:\n"
            "https://claude.ai/oauth/authorize?code=true\nPaste code here if prompted > ");
        // Starting from the stored state keeps its other members: `{"authMethod": "none",
        // "delay_ms": 50}` becomes signed in with "claude.ai" and still has its delay. A method
        // other than "none" is kept as well.
        json state = loadState();
        state["loggedIn"] = true;
        if (!state.contains("authMethod") || state["authMethod"] == "none")
            state["authMethod"] = "claude.ai";
        // The folder must exist before the file can be written into it.
        makeDirs(stateDir() + "/claude");
        if (!writeFile(authFile(), state.dump(2) + "\n")) {
            writeAll(STDERR_FILENO, "Login failed: could not store the credentials\n");
            return 1;
        }
        writeAll(STDOUT_FILENO, "\nLogin successful.\n");
        return 0;
    }

} // namespace

int authCommand(const std::vector<std::string> &args)
{
    // The emptiness check guards `args[0]`. status() gets only what follows the command, so
    // `status --text` passes on just "--text".
    if (!args.empty() && args[0] == "status")
        return status({ args.begin() + 1, args.end() });
    if (!args.empty() && args[0] == "login")
        return login();
    writeAll(STDERR_FILENO, "error: unknown command '" + (args.empty() ? std::string() : args[0]) + "'\n");
    return 1;
}

} // namespace standin
