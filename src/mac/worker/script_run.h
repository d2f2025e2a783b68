#pragma once

#include "core/errors.h"
#include "mac/system.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

// A script run that outlasted its limit: what it was asked to do may have happened or not.
class ScriptOverdue : public UserError
{
public:
    using UserError::UserError;
};

// One run of an installed AppleScript file (the Mail or the Messages script) under osascript, with
// the tool environment and the 120-second limit every such run has.

//! Runs osascript on `scriptFile` with `args`. ok is true for exit code 0, and `out` then holds the
//! trimmed standard output; otherwise `out` holds the trimmed error output. Raises ScriptOverdue with
//! `overdue` when 120 seconds pass; osascript is then left running (a consent prompt that nobody
//! answers, or Mail busy: killing it mid-send would not take back what it did). Raises UserError
//! when osascript cannot be started.
QCoro::Task<ScriptResult> runScriptFile(QString scriptFile, QStringList args, QString overdue);
