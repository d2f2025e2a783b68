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

    //! What a reply on the row comes to: the decision for Claude Code, or none while the wait goes on;
    //! and for a reply to the question that cannot be taken, the sentence that tells the phone why.
    struct Verdict {
        std::optional<nlohmann::ordered_json> decision;
        QString notTaken;
    };

    //! What a reply on the row makes of the question `id` (`asked` being its row form):
    //! - not an object with that `id`: nothing (a reply left from another question), said nowhere;
    //! - `allow` not JSON true: the refusal on the phone;
    //! - `allow` true without `answers` (a phone that knows only allow and deny): a refusal that asks
    //!   Claude to put the question in its reply;
    //! - `allow` true with `answers` holding exactly the asked questions' texts, each with a non-blank
    //!   text of at most answerLimit: allow, with `input` given back plus `answers` from each
    //!   question's full text in `input` (matched by place) to the answer, trimmed.
    //! Any other reply is not taken: no decision, and `notTaken` says that an answer was too long, or
    //! else that the reply did not answer the questions asked. `always` is ignored.
    static Verdict decide(const QString &id,
        const nlohmann::ordered_json &asked,
        const nlohmann::ordered_json &input,
        const nlohmann::ordered_json &reply);
};
