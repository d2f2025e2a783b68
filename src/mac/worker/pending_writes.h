#pragma once

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

// A job's final write that has not reached the backend yet. It is kept on disk in the support folder
// (owner-only) from the moment it is first tried until the backend has taken it, so that a restart
// writes the result instead of reporting the job as interrupted.
struct PendingWrite {
    QString jobId;
    //! Column values the row must still have for the write to apply (a null value: the column is
    //! null); a job the phone or another Mac has moved meanwhile is left alone.
    nlohmann::ordered_json match = nlohmann::ordered_json::object();
    nlohmann::ordered_json changes = nlohmann::ordered_json::object();
    //! Written to the activity log once the write has gone through at a later pass.
    QString doneLine;
    //! Free for the caller: what the write stands for (a saved draft's contents).
    QString shape;
};

namespace PendingWrites {

//! The folder, under the support folder.
QString dir();
//! Stores `write` (replacing one for the same job), readable by the owner only. False when the disk
//! refused: the write is then tried as long as this process runs.
bool save(const PendingWrite &write);
std::optional<PendingWrite> load(const QString &jobId);
void remove(const QString &jobId);
//! Every stored write; files that cannot be read are dropped.
QList<PendingWrite> all();

} // namespace PendingWrites
