/*
 * Keeps job results on disk as one JSON file per job, named after the job's id. Saving replaces
 * the whole file, and loading or listing goes through one reader that checks the shape before it
 * fills a PendingWrite. Listing also cleans up, since a file that fails that check is deleted. The
 * folder is the only shared state, so nothing needs to be called before anything else.
 */
#include "mac/worker/pending_writes.h"

#include "mac/system.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// The job id comes from the backend: hex-encoded, it can never name another place on disk.
QString fileFor(const QString &jobId)
{
    // The name depends on the id alone, which is how save replaces and load and remove find the
    // same file: the id "a1" is stored as 6131.json.
    return PendingWrites::dir() + u'/' + QString::fromLatin1(jobId.toUtf8().toHex()) + u".json"_s;
}

QString textOf(const json &object, const char *key)
{
    return object.contains(key) && object[key].is_string() ? QString::fromStdString(object[key].get<std::string>())
                                                           : QString();
}

std::optional<PendingWrite> read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // With exceptions turned off, broken JSON gives a discarded value, which fails the is_object
    // test below like any other wrong shape.
    const json object = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!object.is_object() || !object.contains("match") || !object["match"].is_object() || !object.contains("changes")
        || !object["changes"].is_object() || textOf(object, "id").isEmpty())
        return std::nullopt;
    PendingWrite write;
    write.jobId = textOf(object, "id");
    write.match = object["match"];
    write.changes = object["changes"];
    // Unlike id, match and changes, these two may be missing from the file; they are then empty
    // strings.
    write.doneLine = textOf(object, "done");
    write.shape = textOf(object, "shape");
    return write;
}

} // namespace

QString PendingWrites::dir()
{
    return MacSystem::supportDir() + u"/pending"_s;
}

bool PendingWrites::save(const PendingWrite &write)
{
    if (!QDir().mkpath(dir()))
        return false;
    QFile::setPermissions(dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    json object = json::object();
    object["id"] = write.jobId.toStdString();
    object["match"] = write.match;
    object["changes"] = write.changes;
    object["done"] = write.doneLine.toStdString();
    object["shape"] = write.shape.toStdString();
    // QSaveFile writes to a temporary file and renames it on commit, so an interrupted save leaves
    // the earlier file whole. commit also returns false when a write before it failed.
    QSaveFile file(fileFor(write.jobId));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Owner-only before the first byte: the result may be a private message.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QByteArray::fromStdString(object.dump()));
    return file.commit();
}

std::optional<PendingWrite> PendingWrites::load(const QString &jobId)
{
    return read(fileFor(jobId));
}

void PendingWrites::remove(const QString &jobId)
{
    QFile::remove(fileFor(jobId));
}

QList<PendingWrite> PendingWrites::all()
{
    QList<PendingWrite> out;
    const QDir folder(dir());
    // The order is that of the hex names, not of the time of saving.
    for (const QString &name : folder.entryList({ u"*.json"_s }, QDir::Files, QDir::Name)) {
        const QString path = folder.filePath(name);
        if (auto write = read(path))
            out << *write;
        else
            QFile::remove(path);
    }
    return out;
}
