#include "mail_outbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// A header's value on one line: a line break in it would start a header of its own.
QString headerValue(QString value)
{
    value.replace(u'\r', u' ').replace(u'\n', u' ');
    return value;
}

} // namespace

QString writeToOutbox(const QString &dir, const MailMessage &message)
{
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot make the mail outbox " + dir.toStdString());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString name = now.toString(u"yyyyMMdd'T'HHmmss.zzz'Z'"_s) + u'-'
        + QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0') + u".eml"_s;
    QString text = u"To: "_s + headerValue(message.to) + u"\nSubject: "_s + headerValue(message.subject) + u"\nDate: "_s
        + now.toString(Qt::RFC2822Date) + u"\nContent-Type: text/plain; charset=utf-8\n\n"_s + message.text;
    if (!text.endsWith(u'\n'))
        text += u'\n';

    // Written under a hidden name and renamed: a reader of the folder never sees half a message.
    const QString path = QDir(dir).filePath(name);
    const QString partial = QDir(dir).filePath(u"."_s + name + u".part"_s);
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(text.toUtf8()) < 0
        || !file.flush()) {
        file.remove();
        throw std::runtime_error("cannot write to the mail outbox " + dir.toStdString());
    }
    file.close();
    if (!QFile::rename(partial, path)) {
        QFile::remove(partial);
        throw std::runtime_error("cannot write to the mail outbox " + dir.toStdString());
    }
    return path;
}
