#pragma once

#include "data/models.h"

#include <QList>
#include <QString>

// The standing instructions every Claude Code run gets with --append-system-prompt.
class SessionInstructions
{
public:
    SessionInstructions() = delete;

    //! The instructions for these send-from addresses, in the order given (the first is the default).
    //! Only the tools folder's path and the senders block vary.
    static QString context(const QList<Sender> &senders);

    //! The part that lists the send-from addresses with their uses and sign-offs.
    static QString sendersBlock(const QList<Sender> &senders);
};
