#pragma once

#include <QString>

// The worker's own sentences: activity log lines and the failures it stores on jobs. Each is used as
// it stands; callers add what follows it.
namespace texts {

using namespace Qt::StringLiterals;

// Activity log.
inline const QString watching = u"Watching for dictations"_s;
inline const QString problem = u"Problem: "_s;
inline const QString workingOn = u"Working on: "_s;
inline const QString textReady = u"Text ready, to "_s;
inline const QString draftReady = u"Draft ready, to "_s;
inline const QString done = u"Done"_s;
inline const QString couldNotFinish = u"Could not finish: "_s;
inline const QString askingOnPhone = u"Asking on the phone: "_s;
inline const QString allowed = u"Allowed"_s;
inline const QString notAllowed = u"Not allowed"_s;
inline const QString onThePhone = u" on the phone: "_s;
inline const QString answeredOnPhone = u"Answered on the phone"_s; // progress; the log adds ": " and the question
inline const QString sending = u"Sending: "_s;
inline const QString texted = u"Texted "_s;
inline const QString sentTo = u"Sent to "_s;
inline const QString notSent = u"Not sent: "_s;
inline const QString savingToDrafts = u"Saving to Drafts: "_s;
inline const QString notSavedToDrafts = u"Not saved to Drafts: "_s;

// Recovery at start.
inline const QString stoppedWhileWorking =
    u"The Mac stopped while Claude was working on this, so it may be partly done. "_s;
inline const QString carryOn = u"Reply to carry on from where it stopped."_s;
inline const QString dictateAgain = u"Dictate it again."_s;
inline const QString stoppedWhileSending =
    u"The Mac stopped while sending this. Check Sent in Apple Mail before dictating it again."_s;
inline const QString stoppedWhileSaving =
    u"The Mac stopped while saving this to Drafts. Check Drafts in Apple Mail before saving it again."_s;
// Unpairing ends a Claude Code run instead of waiting for it.
inline const QString unpairedWhileWorking = u"This Mac was unpaired while Claude was working on this."_s;

// Drafting.
inline const QString noSender =
    u"Claude wrote an email, but there is no send-from address. Add one in Settings, then reply \"try again\"."_s;
inline const QString claimReplyNotList = u"The backend's reply to a claim was not a list of jobs"_s;

// A Claude Code run.
inline const QString stoppedWithoutReply = u"Claude stopped without a reply: "_s;
inline const QString didNotFinish = u"Claude did not finish: "_s;
inline const QString notHandled = u"Parlevo does not handle "_s;

// Permission questions.
inline const QString waitingForOk = u"Waiting for your OK: "_s;
inline const QString saidNo =
    u"They said no to this on their phone. Do not try another way round it; carry on with what you can and say in your reply what was not done."_s;
inline const QString noAnswerIn60 =
    u"No answer came from their phone within 60 minutes, so this was not allowed. Do not try another way round it; say in your reply what you needed and why."_s;

// Claude Code's own questions to the person.
inline const QString waitingForAnswer = u"Waiting for your answer: "_s;
inline const QString couldNotPick =
    u"They could not pick an option on their phone. Put the question and its options in your reply, and stop there."_s;
// Progress lines for a reply the Mac cannot take; the question stays open.
inline const QString notTakenTooLong =
    u"Your answer was not taken: an answer is at most 2,000 characters. Answer again."_s;
inline const QString notTakenUnanswered =
    u"Your answer was not taken: it did not answer the questions asked. Answer again."_s;

// Sending and saving to Drafts.
inline const QString mailOverdue = u"Apple Mail did not finish within 120 seconds"_s;
inline const QString messagesOverdue = u"Messages did not finish within 120 seconds"_s;
inline const QString sentNotRecorded = u"It went, but the job could not be marked sent: "_s;
inline const QString resultKept = u"The result is kept on this Mac and written once the backend answers: "_s;
inline const QString savedNotRecorded = u"It is in Drafts in Apple Mail, but the job could not be marked saved: "_s;

// The Terminal window and the job's pipes.
inline const QString windowCouldNotOpen = u"Could not open the Parlevo window in Terminal: "_s;
inline const QString windowDidNotStart = u"The Parlevo window in Terminal did not start"_s;
inline const QString windowDidNotReload = u"The Parlevo window in Terminal did not reload"_s;
inline const QString windowNotListening = u"The Parlevo window in Terminal is not taking jobs"_s;
inline const QString pipeFailed = u"Could not make the pipe for Claude: "_s;
inline const QString jobNotTakenUp = u"The Parlevo window in Terminal did not take up the job"_s;
// Names limits::outputLine.
inline const QString lineTooLong =
    u"Claude Code wrote a line of more than 64 MB without ending it, so the run was stopped"_s;

} // namespace texts
