#pragma once

#include <QString>

#include <stdexcept>

// A failure whose text is the finished sentence for the user: it lands unchanged in a job's `error`,
// the activity log or a notice. Subclasses carry what a caller needs beyond the sentence.
class UserError : public std::runtime_error
{
public:
    explicit UserError(const QString &message)
        : std::runtime_error(message.toStdString())
    { }
    QString message() const { return QString::fromUtf8(what()); }
};

// The text form of any exception, for logs and job errors.
inline QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}
