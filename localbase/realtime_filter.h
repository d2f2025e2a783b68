#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The `filter` of a postgres_changes binding: "column=op.value", several joined by commas, as the
// realtime clients send it. Values stay text; they are compared in PostgreSQL as the column's type.
namespace realtime {

struct Filter {
    std::string column;
    std::string op; // eq neq lt lte gt gte in
    std::string value; // for `in`, a PostgreSQL array literal: "(a,b)" becomes "{a,b}"
};

//! Parses a filter text. An empty (or blank) text has no filters. Nullopt with the service's
//! message in `why` when a part is malformed or uses an operator the change feed does not support.
std::optional<std::vector<Filter>> parseFilters(std::string_view text, std::string *why = nullptr);

} // namespace realtime
