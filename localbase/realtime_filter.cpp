/*
 * Turns the filter text of a binding into column, operator and value triples. parseFilters walks
 * the text once, cuts it at commas outside parentheses and hands each piece to parseSegment, which
 * trims, splits and checks it. The first bad piece ends the parse: its reason goes back to the
 * caller and no partial list is returned. Column names and values are not checked against a table
 * here.
 */
#include "realtime_filter.h"

#include <algorithm>
#include <array>

namespace realtime {

namespace {

    constexpr std::array<std::string_view, 7> operators{ "eq", "neq", "lt", "lte", "gt", "gte", "in" };

    std::string_view trimmed(std::string_view s)
    {
        const auto blank = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r';
        };
        while (!s.empty() && blank(s.front()))
            s.remove_prefix(1);
        while (!s.empty() && blank(s.back()))
            s.remove_suffix(1);
        return s;
    }

    std::optional<Filter> parseSegment(std::string_view segment, std::string *why)
    {
        segment = trimmed(segment);
        if (segment.empty()) {
            *why = "filter must not contain empty segments (check for extra commas)";
            return std::nullopt;
        }
        const auto eq = segment.find('=');
        // The value begins after the first dot past the equals sign, so it may contain further
        // dots: "price=gt.1.5" gives price, gt and 1.5.
        const auto dot = eq == std::string_view::npos ? eq : segment.find('.', eq + 1);
        if (eq == std::string_view::npos || dot == std::string_view::npos) {
            *why = "[\"" + std::string(segment) + "\"]";
            return std::nullopt;
        }
        Filter filter{ std::string(segment.substr(0, eq)),
            std::string(segment.substr(eq + 1, dot - eq - 1)),
            std::string(segment.substr(dot + 1)) };
        if (std::find(operators.begin(), operators.end(), filter.op) == operators.end()) {
            *why = "[\"" + filter.op + "\", \"" + filter.value + "\"]";
            return std::nullopt;
        }
        if (filter.op == "in") {
            const std::string &v = filter.value;
            // The size test keeps front() and back() off an empty string. The shortest list
            // accepted is "()", which becomes the empty array "{}".
            if (v.size() < 2 || v.front() != '(' || v.back() != ')') {
                *why = "`in` filter value must be wrapped by parentheses";
                return std::nullopt;
            }
            filter.value = "{" + v.substr(1, v.size() - 2) + "}";
        }
        return filter;
    }

} // namespace

std::optional<std::vector<Filter>> parseFilters(std::string_view text, std::string *why)
{
    std::string reason;
    std::vector<Filter> filters;
    text = trimmed(text);
    if (text.empty())
        return filters;
    // Commas inside parentheses belong to an `in` list, not between filters.
    int depth = 0;
    size_t start = 0;
    // Runs one step past the end, where a made-up comma closes the last segment even if a
    // parenthesis is still open. "a=eq.1,b=in.(2,3)" is cut at 6 and 17.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (c == '(')
            ++depth;
        else if (c == ')')
            depth = std::max(0, depth - 1);
        else if (c == ',' && (depth == 0 || i == text.size())) {
            auto filter = parseSegment(text.substr(start, i - start), &reason);
            if (!filter) {
                if (why)
                    *why = "Error parsing `filter` params: " + reason;
                return std::nullopt;
            }
            filters.push_back(std::move(*filter));
            start = i + 1;
        }
    }
    return filters;
}

} // namespace realtime
