#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

// Claude Code's own questions to the person (its AskUserQuestion tool): the form they take on the
// job's row for the phone, and what the phone's reply to them means to Claude Code. Pure: they read
// only their arguments.
//
// Claude Code sends such a question as an ordinary permission request whose input holds `questions`;
// a plain "allow" answers nothing, so the person's choices go back inside the input, as `answers`
// from each question's full text to the answer text.
class AskQuestions
{
public:
    AskQuestions() = delete;

    //! The tool name under which Claude Code asks the person.
    static const QString toolName;
    //! The longest answer, in UTF-16 code units once trimmed, that a reply may give to one question.
    static constexpr int answerLimit = 2000;

    //! The row form of a request input's questions: a list, in the input's order, of {question,
    //! header, multi_select, options: [{label, description}]}, texts cut to 600 characters, previews
    //! left out. Nothing unless the input holds 1 to 4 questions, each with a non-blank text that no
    //! other question shares once cut, and 2 to 4 options, each with a non-blank label.
    static std::optional<nlohmann::ordered_json> rowForm(const nlohmann::ordered_json &input);

    //! The decision for Claude Code that a reply on the row makes, or nothing when the reply is not
    //! an answer to the question `id` (`asked` being its row form) and the wait goes on:
    //! - `allow` not JSON true: the refusal on the phone;
    //! - `allow` true without `answers` (a phone that knows only allow and deny): a refusal that asks
    //!   Claude to put the question in its reply;
    //! - `allow` true with `answers` holding exactly the asked questions' texts, each with a non-blank
    //!   text of at most answerLimit: allow, with `input` given back plus `answers` from each
    //!   question's full text in `input` (matched by place) to the answer, trimmed.
    //! Anything else is not an answer. `always` is ignored.
    static std::optional<nlohmann::ordered_json> decide(const QString &id,
        const nlohmann::ordered_json &asked,
        const nlohmann::ordered_json &input,
        const nlohmann::ordered_json &reply);
};
