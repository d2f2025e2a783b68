// Claude Code as MacSystem sees it: its sign-in state and the Terminal script that signs it in.
#include "core/coro.h"
#include "core/errors.h"
#include "core/quoting.h"
#include "core/timing.h"
#include "mac/private_files.h"
#include "mac/system.h"
#include "mac/system_process.h"

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

namespace {

const QString couldNotAsk = u"Could not ask Claude Code: "_s;

ClaudeStatus failed(const QString &why)
{
    return ClaudeStatus{ couldNotAsk + why, false };
}

} // namespace

ClaudeStatus MacSystem::parseClaudeStatus(const QString &output)
{
    // The tool may print a notice ahead of its JSON; the object starts at the first "{".
    const QString trimmed = output.trimmed();
    const qsizetype brace = trimmed.indexOf(u'{');
    if (brace < 0)
        return failed(u"its answer holds no JSON object"_s);
    const std::string text = trimmed.mid(brace).toStdString();
    const Json status = Json::parse(text, nullptr, false);
    if (status.is_discarded() || !status.is_object())
        return failed(u"its answer is not a JSON object"_s);

    const auto loggedIn = status.find("loggedIn");
    if (loggedIn == status.end() || !loggedIn->is_boolean() || !loggedIn->get<bool>())
        return ClaudeStatus{ u"Not signed in"_s, false };

    QStringList pieces;
    const auto email = status.find("email");
    if (email != status.end() && !email->is_null()) {
        if (!email->is_string())
            return failed(u"its email is not text"_s);
        pieces.append(QString::fromStdString(email->get<std::string>()));
    }
    const auto plan = status.find("subscriptionType");
    if (plan != status.end() && !plan->is_null()) {
        if (!plan->is_string())
            return failed(u"its subscription type is not text"_s);
        const QString type = QString::fromStdString(plan->get<std::string>());
        if (type.isEmpty())
            return failed(u"its subscription type is empty"_s);
        pieces.append(type.left(1).toUpper() + type.mid(1) + u" plan"_s);
    }
    return ClaudeStatus{ pieces.join(u" \u00b7 "_s), true };
}

QCoro::Task<ClaudeStatus> MacSystem::claudeStatus(QString claudePath)
{
    ProcessHandle process = newToolProcess();
    process->setProcessEnvironment(env());
    const QStringList arguments{ u"auth"_s, u"status"_s };
    if (!co_await startProcess(process.get(), claudePath, arguments))
        co_return failed(u"it could not be started ("_s + process->errorString() + u")"_s);

    if (!co_await processFinished(process.get(), timing::scaled(timing::toolProcess))) {
        // Left running: a slow claude is not ours to stop.
        leaveRunning(std::move(process));
        co_return failed(u"it did not answer within 20 seconds"_s);
    }
    co_return parseClaudeStatus(QString::fromUtf8(process->readAllStandardOutput()));
}

QCoro::Task<> MacSystem::openClaudeSignIn(QString claudePath)
{
    // The claude path goes into shell text, so it is single-quoted: in double quotes a "$" or a
    // backquote in it would run as shell code.
    const QString script = u"#!/bin/zsh\n"_s + u"echo \"Signing in to Claude for Parlevo.\"\n"_s
        + shellQuote(claudePath) + u" auth login\n"_s + u"echo\n"_s
        + u"echo \"Done. You can close this window and return to Parlevo.\"\n"_s;

    const QString target = signInScript();
    if (!privateFiles::makeFolder(supportDir()))
        throw UserError(u"Could not make the folder "_s + supportDir());
    // Written whole, with the 755 Terminal needs, before open can see it.
    if (const auto error = privateFiles::write(target, script.toUtf8(), privateFiles::runnable))
        throw UserError(u"Could not write "_s + target + u": "_s + *error);

    const QStringList openArgs{ target };
    co_await runUnchecked(u"open"_s, openArgs);
}
