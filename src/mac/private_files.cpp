#include "mac/private_files.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

namespace privateFiles {

bool makeFolder(const QString &path)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), S_IRWXU) == 0;
}

std::optional<QString> write(const QString &path, const QByteArray &bytes, QFileDevice::Permissions mode)
{
    // QSaveFile writes to a temporary file in the same folder and renames it over `path` on commit;
    // the mode is set on that file before anything is in it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(mode) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    return std::nullopt;
}

} // namespace privateFiles
