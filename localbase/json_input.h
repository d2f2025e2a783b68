#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// JSON from outside (request bodies, token parts, realtime frames) is read through here. Parsing is
// iterative, but copying, comparing and writing a value recurse once per level, so a value nested
// deeper than any client needs is refused before it is built.

constexpr int maxJsonDepth = 64;

enum class JsonInput { Ok, Invalid, TooDeep };

//! How deeply `text` nests arrays and objects, counted up to `limit + 1` (brackets inside strings
//! do not count). Only looks at brackets: the text need not be valid JSON.
inline int jsonDepth(std::string_view text, int limit)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit)
                return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

//! Parses `text`; `*result` says why the value is discarded when it is.
inline nlohmann::ordered_json parseJsonInput(
    std::string_view text, JsonInput *result = nullptr, int maxDepth = maxJsonDepth)
{
    if (jsonDepth(text, maxDepth) > maxDepth) {
        if (result)
            *result = JsonInput::TooDeep;
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    }
    auto json = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (result)
        *result = json.is_discarded() ? JsonInput::Invalid : JsonInput::Ok;
    return json;
}

//! A string member of an object, or nullptr when it is missing or of another type.
inline const std::string *stringMember(const nlohmann::ordered_json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
}
