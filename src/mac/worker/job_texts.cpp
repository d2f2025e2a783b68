/*
 * Turns a job into the text a run is given, and a run's JSON lines into short text for display.
 * The schema is assembled from a fixed member list and kept as a string; the prompt is the bare
 * transcript or, for some revisions, the old draft followed by the change asked for. Progress
 * lines come from walking a message's blocks backwards and checking the shape of the JSON on the
 * way, so a line of another shape gives nothing. No state is kept between calls except two
 * constants built on first use.
 */
#include "mac/worker/job_texts.h"

#include "core/text.h"
#include "mac/worker/draft_checks.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

namespace {

Json schemaJson()
{
    // Built member by member: ordered_json keeps the order in which members are added.
    Json properties = Json::object();
    // In nlohmann's brace lists, a list made up only of pairs that start with a string becomes an
    // object; anything else becomes an array. So the three enum words stay an array, while the
    // items value further down becomes {"type":"string"}.
    properties["kind"] = Json::object({ { "type", "string" },
        { "enum", { "answer", "email", "text" } },
        { "description",
            "\"email\" or \"text\" only when the result is a message for them to approve; otherwise \"answer\"." } });
    properties["hold"] = Json::object({ { "type", "boolean" },
        { "description",
            "Email or text only: true only if they asked for a draft to check first (\"draft\", \"let me see it\", "
            "\"don't send yet\"). Otherwise false, and it is sent straight away." } });
    properties["answer"] = Json::object({ { "type", "string" },
        { "description",
            "For \"answer\": your reply, read on a phone. For \"email\": \"\" or one short line on anything "
            "assumed." } });
    properties["from"] = Json::object({ { "type", "string" },
        { "description", "Email only: one of the permitted send-from addresses. Otherwise \"\"." } });
    properties["to"] = Json::object({ { "type", "array" },
        { "items", { { "type", "string" } } },
        { "description",
            "Email: addresses. Text: mobile numbers in international form (+44…), or an iMessage email address." } });
    properties["cc"] = Json::object({ { "type", "array" },
        { "items", { { "type", "string" } } },
        { "description", "Other people to copy. Never the send-from address; that is blind-copied automatically." } });
    properties["subject"] = Json::object({ { "type", "string" } });
    properties["body"] = Json::object({ { "type", "string" },
        { "description", "Email: plain text, including the greeting and the sign-off. Text: the message itself." } });

    Json schema = Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    // The same eight names as in the properties above. With additionalProperties false, a result
    // must carry exactly these members, so a field that does not apply comes back empty, not
    // missing. A name added or removed in one list must change in the other.
    schema["required"] = Json::array({ "kind", "answer", "hold", "from", "to", "cc", "subject", "body" });
    schema["properties"] = properties;
    return schema;
}

} // namespace

QString JobTexts::outputSchema()
{
    // Built on the first call only; later calls return the same string.
    static const QString text = QString::fromStdString(schemaJson().dump());
    return text;
}

QString JobTexts::prompt(const Job &job, const std::optional<Job> &revised)
{
    // A revision whose conversation is continued already knows the draft.
    if (!revised || revised->sessionId)
        return job.transcript;
    // Only an absent value becomes the word null; a value that is present but empty stays empty. A
    // draft without a subject therefore reads "Subject: null".
    const auto shown = [](const std::optional<QString> &value) {
        return value.value_or(u"null"_s);
    };
    // Recipients are joined with a comma and a space, so an empty Cc list leaves "Cc: " with
    // nothing after it. The transcript goes between triple quotes to set the request apart from
    // the draft's own text.
    return u"Revise this email draft as asked, and return the whole revised email."_s + u"\n\n"_s + u"From: "_s
        + shown(revised->draftFrom) + u"\n"_s + u"To: "_s + revised->draftTo.join(u", "_s) + u"\n"_s + u"Cc: "_s
        + revised->draftCc.join(u", "_s) + u"\n"_s + u"Subject: "_s + shown(revised->draftSubject) + u"\n\n"_s
        + shown(revised->draftBody) + u"\n\n"_s + u"The change:\n\"\"\"\n"_s + job.transcript + u"\n\"\"\""_s;
}

std::optional<QString> JobTexts::describe(const Json &line)
{
    if (!line.is_object())
        return std::nullopt;
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object())
        return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array())
        return std::nullopt;

    // The newest activity is the last block that says something.
    for (auto block = content->rbegin(); block != content->rend(); ++block) {
        if (!block->is_object())
            continue;
        const auto typeValue = block->find("type");
        // A missing or non-string type becomes an empty string, which matches neither branch
        // below, so the loop moves on to the block before it.
        const std::string type =
            typeValue != block->end() && typeValue->is_string() ? typeValue->get<std::string>() : std::string();
        if (type == "tool_use") {
            const auto nameValue = block->find("name");
            const QString name =
                nameValue == block->end() || nameValue->is_null() ? u"a tool"_s : DraftChecks::jsonText(*nameValue);
            if (name == u"StructuredOutput"_s)
                return u"Finishing"_s;
            const auto input = block->find("input");
            if (input != block->end() && input->is_object()) {
                // The first of these members that is present and not null wins, so the order is a
                // ranking. A tool named Bash with the description "List files" and the command
                // "ls" shows "Bash: List files", not the command.
                for (const char *key : { "description", "file_path", "pattern", "url", "command" }) {
                    const auto detail = input->find(key);
                    if (detail != input->end() && !detail->is_null())
                        return name + u": "_s + shortText(DraftChecks::jsonText(*detail), 90);
                }
            }
            return u"Using "_s + name;
        }
        if (type == "text") {
            const auto textValue = block->find("text");
            if (textValue == block->end() || textValue->is_null())
                continue;
            // Text of nothing but white space does not end the search: for the blocks "Checking"
            // and then "  ", the result is "Checking".
            const QString text = DraftChecks::jsonText(*textValue).trimmed();
            if (!text.isEmpty())
                return shortText(text, 120);
        }
    }
    return std::nullopt;
}

bool JobTexts::isGo(const QString &text)
{
    // ECMAScript's \W (ASCII only) spelled out, and go matched in either case without the caseless
    // flag, which would also fold some non-ASCII letters (the Kelvin sign) into the ASCII ones.
    static const QRegularExpression pattern(u"^[^A-Za-z0-9_]*[Gg][Oo][^A-Za-z0-9_]*\\z"_s);
    // "Go.", " GO! " and "go" with a line break after it match; "go on", "let's go" and "go2" do
    // not, because another letter or digit remains outside the word.
    return pattern.match(text).hasMatch();
}
