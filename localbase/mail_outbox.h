#pragma once

#include <QString>

// The mail localbase sends (password recovery) goes to a folder instead of a mail server
// (`--mail-outbox DIR`), so that a person trying the system and the tests can read it. Each message is
// one file, `<UTC time>-<random>.eml`, written whole or not at all, readable by its owner only:
//
//   To: sam@example.test
//   Subject: Reset your Parlevo password
//   Date: 18 Dec 2026 15:04:05 +0000
//   Content-Type: text/plain; charset=utf-8
//
//   <the text, in which the link stands on a line of its own>
//
// File names sort in the order the messages were written. A message is written under a hidden name
// and renamed when whole: a reader takes the `*.eml` files and nothing else.

struct MailMessage {
    QString to;
    QString subject;
    QString text;
};

//! Writes `message` into the folder `dir` (made when missing) and returns the file's path; throws
//! std::runtime_error when it cannot.
QString writeToOutbox(const QString &dir, const MailMessage &message);
