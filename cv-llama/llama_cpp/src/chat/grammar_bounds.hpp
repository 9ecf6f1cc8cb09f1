#pragma once

#include "cv_common/error.hpp"

#include <json.h>

#include <cstddef>
#include <string_view>

namespace cv_llama::llama_cpp {

// A request's schema becomes a grammar that llama.cpp walks for every token
// it draws, over the whole vocabulary: its cost grows with the grammar's
// alternatives, so a schema of any size from anyone must be bounded before
// sampling starts. The figures are in docs/chat.md.

// The most alternatives (one per rule, one per `|`, one per copy a
// repetition expands into) that a request's grammar may have.
inline constexpr std::size_t max_grammar_alternatives = 4'000;
// llama.cpp's grammar parser refuses to repeat an item more often.
inline constexpr long long max_grammar_repetitions = 2'000;

// Refuses the length and count keywords (`minItems`, `maxItems`,
// `minLength`, `maxLength`) that are negative or not whole, a minimum that
// asks for more copies than a grammar can hold or that is above its maximum,
// naming the keyword and where in `schema` it is; `field` names the schema in
// the request. Fails with the code `invalid_request`.
cv_common::Status check_schema_counts(const common_json& schema, std::string_view field);

// Refuses a grammar (GBNF, as llama.cpp's JSON schema compiler writes it)
// beyond max_grammar_alternatives or with a repetition its parser refuses,
// naming the rule with the most alternatives or the repetition. Fails with the
// code `invalid_request`.
cv_common::Status check_grammar_size(std::string_view grammar, std::string_view field);

}  // namespace cv_llama::llama_cpp
