/*
 * Builds the cut list of questions that the job's row carries, and later turns the reply to it
 * into a decision whose answers are keyed by the uncut texts. The row form is all or nothing: one
 * question or option that breaks a rule gives no form. The reply step pairs that form with the
 * input by index, so both must come from the same request. Nothing is kept between the two steps;
 * the caller holds the id, form and input until a reply settles the question.
 */
#include "mac/worker/ask_questions.h"

#include "core/text.h"
#include "mac/worker/draft_checks.h"
#include "mac/worker/worker_texts.h"

#include <QSet>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

const QString AskQuestions::toolName = u"AskUserQuestion"_s;

namespace {

constexpr int cut = 600; // as a permission question's detail is cut

// A text member as the row shows it: cut, or empty when it is not text.
std::string rowText(const json &object, const char *name)
{
    // Tested before the lookup because operator[] on a const json object must not be given a
    // missing key.
    if (!object.contains(name) || !object[name].is_string())
        return {};
    return shortText(QString::fromStdString(object[name].get<std::string>()), cut).toStdString();
}

// A member that must be a text with something in it besides blanks.
bool hasText(const json &object, const char *name)
{
    return object.is_object() && object.contains(name) && object[name].is_string()
        && !DraftChecks::trimmed(QString::fromStdString(object[name].get<std::string>())).isEmpty();
}

// The array test matters: size() is 1 for a JSON string or number, which would otherwise pass as a
// list of one.
bool countWithin(const json &list, std::size_t least, std::size_t most)
{
    return list.is_array() && list.size() >= least && list.size() <= most;
}

json refusal(const QString &message)
{
    json decision = json::object();
    decision["behavior"] = "deny";
    decision["message"] = message.toStdString();
    return decision;
}

} // namespace

std::optional<json> AskQuestions::rowForm(const json &input)
{
    if (!input.is_object() || !input.contains("questions") || !countWithin(input["questions"], 1, 4))
        return std::nullopt;
    json questions = json::array();
    QSet<QString> texts;
    for (const json &asked : input["questions"]) {
        if (!hasText(asked, "question") || !asked.contains("options") || !countWithin(asked["options"], 2, 4))
            return std::nullopt;
        json options = json::array();
        for (const json &option : asked["options"]) {
            if (!hasText(option, "label"))
                return std::nullopt;
            json shown = json::object();
            shown["label"] = rowText(option, "label");
            shown["description"] = rowText(option, "description");
            options.push_back(shown);
        }
        json question = json::object();
        question["question"] = rowText(asked, "question");
        question["header"] = rowText(asked, "header");
        // Only a JSON true counts; the text "true" or the number 1 gives false.
        question["multi_select"] = asked.contains("multiSelect") && asked["multiSelect"] == true;
        question["options"] = options;
        // The phone answers each question under its text: two alike could not be told apart.
        const QString text = QString::fromStdString(question["question"].get<std::string>());
        // The set holds cut texts, so questions that differ only past the cut also clash, and the
        // whole form is given up.
        if (texts.contains(text))
            return std::nullopt;
        texts.insert(text);
        questions.push_back(question);
    }
    return questions;
}

AskQuestions::Verdict AskQuestions::decide(const QString &id, const json &asked, const json &input, const json &reply)
{
    // Ids are compared as text, so a reply with the number 7 matches the id "7".
    if (!reply.is_object() || !reply.contains("id") || DraftChecks::jsonText(reply["id"]) != id)
        return {};
    if (!(reply.contains("allow") && reply["allow"] == true))
        return { refusal(texts::saidNo), {} };
    if (!reply.contains("answers") || reply["answers"].is_null())
        return { refusal(texts::couldNotPick), {} };

    const Verdict notAnswered{ std::nullopt, texts::notTakenUnanswered };
    const json &given = reply["answers"];
    // Without `questions` this is a null value, which the is_array test below turns away.
    const json &full = input.contains("questions") ? input["questions"] : json();
    // Equal counts, with each asked text looked up below, leave no room for extra answers as long
    // as the asked texts are distinct.
    if (!given.is_object() || !asked.is_array() || !full.is_array() || full.size() != asked.size()
        || given.size() != asked.size())
        return notAnswered;
    json answers = json::object();
    bool tooLong = false;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!hasText(asked[i], "question") || !hasText(full[i], "question"))
            return notAnswered;
        const std::string shown = asked[i]["question"].get<std::string>();
        if (!given.contains(shown) || !given[shown].is_string())
            return notAnswered;
        const QString answer = DraftChecks::trimmed(QString::fromStdString(given[shown].get<std::string>()));
        if (answer.isEmpty())
            return notAnswered;
        // Noted, not returned at once, so a missing answer wins: 2001 units for the first question
        // and a blank second report the unanswered one.
        tooLong = tooLong || answer.size() > answerLimit;
        answers[full[i]["question"].get<std::string>()] = answer.toStdString();
    }
    if (tooLong)
        return { std::nullopt, texts::notTakenTooLong };
    json decision = json::object();
    decision["behavior"] = "allow";
    // Starts from a copy so the input's other members go back unchanged; an `answers` already
    // there is replaced.
    json updated = input;
    updated["answers"] = answers;
    decision["updatedInput"] = updated;
    return { decision, {} };
}
