#include "mac/system.h"
#include "mac/worker/script_run.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"

using namespace Qt::StringLiterals;

QCoro::Task<> Worker::mail(QString action, Job job, Sender sender, QStringList to, QStringList cc)
{
    // The send-from address goes last as the blind copy, so the user's own mailbox keeps every
    // message the Mac sends or saves for them.
    const QStringList arguments{ action,
        sender.display(),
        job.draftSubject.value_or(QString()),
        job.draftBody.value_or(QString()),
        to.join(u'\n'),
        cc.join(u'\n'),
        sender.address };
    const ScriptResult run = co_await runScriptFile(MacSystem::mailScript(), arguments, texts::mailOverdue);
    if (!run.ok)
        throw UserError(run.out);
}
