#pragma once

#include "data/models.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>

// The texts a job run is built from and read back into: the output schema, the user's message, the
// progress line of an assistant message, and the bare "go".
class JobTexts
{
public:
    JobTexts() = delete;

    //! The schema of Claude's structured output as compact JSON text, members in a fixed order.
    static QString outputSchema();

    //! The user message of a run: the transcript as it stands, unless the job revises a draft whose
    //! conversation cannot be continued; then the whole old draft and the change asked for, with the
    //! text null for an absent value.
    static QString prompt(const Job &job, const std::optional<Job> &revised);

    //! A progress line for an assistant line of the run's output (the whole line, with
    //! message.content), from its last block that gives one; nothing when none does.
    static std::optional<QString> describe(const nlohmann::ordered_json &line);

    //! Whether a dictation is the word go alone, in any case, with any non-word characters around it.
    static bool isGo(const QString &text);
};
