/*
 * Bounds a request's JSON schema, and the GBNF grammar compiled from it, before any sampling
 * starts. check_schema_counts walks the parsed schema recursively and checks each object's min/max
 * pairs for items and length. check_grammar_size runs a GrammarCounter over the grammar text in a
 * single pass, counting rules, `|` alternatives and the copies that repetitions expand into. Both
 * fail with the code `invalid_request` and a message naming the request field plus the schema path
 * or grammar rule at fault. The schema check runs on parsed JSON before compilation; the grammar
 * check runs on the compiler's output.
 */
#include "chat/grammar_bounds.hpp"

#include "cv_llama/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;

std::unexpected<cv_common::Error> refused(std::string message)
{
    return fail(cv_common::Error(std::move(message)).with_code(std::string(invalid_request)));
}

struct CountKeywords {
    std::string_view min;
    std::string_view max;
};
// Each minimum is paired with its maximum so the two can be compared: minItems with maxItems,
// minLength with maxLength.
constexpr std::array<CountKeywords, 2> count_keywords{{{"minItems", "maxItems"}, {"minLength", "maxLength"}}};

// The keyword's value when it is a whole number from 0 to INT32_MAX, which
// is what the compiler reads it as.
std::optional<long long> count_of(const common_json& value)
{
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    // NaN also fails here, since it differs from its own floor; for example 3.0 gives 3, while -1,
    // 2.5 and 3e9 give no count.
    if (number < 0 || number > std::numeric_limits<std::int32_t>::max() || number != std::floor(number)) {
        return std::nullopt;
    }
    return static_cast<long long>(number);
}

cv_common::Status check_counts_at(const common_json& schema, std::string_view field, const std::string& path)
{
    for (const auto& [min_name, max_name] : count_keywords) {
        std::optional<long long> min;
        std::optional<long long> max;
        // Both keywords of a pair are read before they are compared; any value that is not a valid
        // count is refused at once, with its JSON dumped into the message.
        for (const std::string_view name : {min_name, max_name}) {
            if (!schema.contains(std::string(name))) continue;
            const common_json& value = schema.at(std::string(name));
            const auto count = count_of(value);
            if (!count) {
                return refused(fmt::format("{}: {} at {} is {}: it must be a whole number from 0 to {}", field, name,
                                           path, value.dump(), std::numeric_limits<std::int32_t>::max()));
            }
            (name == min_name ? min : max) = count;
        }
        // Only the minimum must fit max_grammar_repetitions, since that many copies are always
        // written out; a large maximum alone passes here.
        if (min && *min > max_grammar_repetitions) {
            return refused(fmt::format("{}: {} at {} is {}, more than the {} copies a grammar can repeat", field,
                                       min_name, path, *min, max_grammar_repetitions));
        }
        // A minimum of 5 with a maximum of 3 is refused; equal values pass.
        if (min && max && *min > *max) {
            return refused(
                fmt::format("{}: {} at {} is {}, above its {} of {}", field, min_name, path, *min, max_name, *max));
        }
    }
    return {};
}

// Walks every subschema; values (`enum`, `const`, `default`, `examples`)
// are data, not schemas, and are left alone.
cv_common::Status check_counts(const common_json& schema, std::string_view field, const std::string& path, int depth)
{
    // Deeper schemas were refused when the body was read; this only keeps
    // the walk itself bounded.
    if (depth > 256) return {};
    // Only objects carry the keywords; arrays such as anyOf lists are walked by index, extending
    // the path as in "#/anyOf/0".
    if (schema.is_object()) {
        if (auto checked = check_counts_at(schema, field, path); !checked) return checked;
        for (const auto& [key, value] : schema.items()) {
            // A `const` or `enum` value that happens to hold "minItems" is data, so it is never
            // checked as a schema.
            if (key == "enum" || key == "const" || key == "default" || key == "examples") continue;
            if (auto checked = check_counts(value, field, path + "/" + key, depth + 1); !checked) return checked;
        }
    } else if (schema.is_array()) {
        for (std::size_t i = 0; i < schema.size(); ++i) {
            if (auto checked = check_counts(schema.at(i), field, path + "/" + std::to_string(i), depth + 1); !checked) {
                return checked;
            }
        }
    }
    return {};
}

// Reads GBNF just far enough to count: literals, character classes and
// comments are skipped, rule names, `|` and repetitions counted.
class GrammarCounter {
public:
    explicit GrammarCounter(std::string_view grammar) : text_(grammar) {}

    cv_common::Status count(std::string_view field)
    {
        // pos_ is moved by the helpers to the last character they consume, and the loop's
        // increment steps past it.
        for (pos_ = 0; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == '"' || c == '[') {
                skip_quoted(c == '"' ? '"' : ']');
            } else if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (text_.substr(pos_, 3) == "::=") {
                start_rule();
                pos_ += 2;
            } else if (c == '|') {
                add(1);
            } else if (c == '{') {
                if (auto checked = repetition(field); !checked) return checked;
            }
        }
        // Only the grammar-wide total is bounded; the largest rule is reported to point at the
        // cause.
        if (total_ > max_grammar_alternatives) {
            return refused(
                fmt::format("{}: the schema's grammar has {} alternatives, more than {}; its rule `{}` has "
                            "{} (an enum, anyOf or oneOf, or the items of a long array or string)",
                            field, total_, max_grammar_alternatives, largest_rule_, largest_));
        }
        return {};
    }

private:
    void skip_quoted(char end)
    {
        // A backslash skips the escaped character, so `"\""` or `[\]]` does not end the literal
        // early; an unclosed literal runs to the end of the text.
        for (++pos_; pos_ < text_.size() && text_[pos_] != end; ++pos_) {
            if (text_[pos_] == '\\') ++pos_;
        }
    }

    void start_rule()
    {
        // The rule name is read backwards from "::=", first over spaces and then over letters,
        // digits, `-` and `_`; "item-1 ::= ..." gives "item-1".
        std::size_t end = pos_;
        while (end > 0 && text_[end - 1] == ' ') --end;
        std::size_t begin = end;
        while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text_[begin - 1])) || text_[begin - 1] == '-' ||
                             text_[begin - 1] == '_')) {
            --begin;
        }
        rule_ = text_.substr(begin, end - begin);
        // Each rule starts its own tally and counts itself as one alternative.
        in_rule_ = 0;
        add(1);
    }

    void add(std::size_t alternatives)
    {
        total_ += alternatives;
        in_rule_ += alternatives;
        // Strictly greater, so on a tie the earlier rule stays named.
        if (in_rule_ > largest_) {
            largest_ = in_rule_;
            largest_rule_ = rule_;
        }
    }

    // `{m}`, `{m,}` or `{m,n}`: the parser writes the item out m times and
    // adds a rule for each optional copy.
    cv_common::Status repetition(std::string_view field)
    {
        // A `{` with no closing `}` is ignored.
        const std::size_t close = text_.find('}', pos_);
        if (close == std::string_view::npos) return {};
        const std::string_view inside = text_.substr(pos_ + 1, close - pos_ - 1);
        const std::size_t comma = inside.find(',');
        const auto min = number(inside.substr(0, comma));
        // "{3}" gives 3 and 3; "{2,}" is open, its empty maximum being unread; "{2,5}" gives 2 and
        // 5.
        const auto max = comma == std::string_view::npos ? min : number(inside.substr(comma + 1));
        const bool open = comma != std::string_view::npos && inside.substr(comma + 1).empty();
        if (!min || (!open && !max) || *min > max_grammar_repetitions || (!open && *max < *min)) {
            return refused(
                fmt::format("{}: the schema's grammar repeats an item {{{}}} times in its rule `{}`: a "
                            "repetition must be from 0 to {} and its minimum no more than its maximum",
                            field, inside, rule_, max_grammar_repetitions));
        }
        // Counts the maximum, or min + 1 when open, capped at max_grammar_repetitions: "{2,5}"
        // adds 5 and "{2,}" adds 3.
        add(static_cast<std::size_t>(std::min(open ? *min + 1 : *max, max_grammar_repetitions)));
        // Leaves pos_ on the `}` so the scan resumes after it.
        pos_ = close;
        return {};
    }

    static std::optional<long long> number(std::string_view digits)
    {
        long long value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // "-1" parses and is refused by the sign check; an empty string, or one with a space or
        // other trailing text such as " 3", fails.
        if (error != std::errc{} || end != digits.data() + digits.size() || value < 0) return std::nullopt;
        return value;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Alternatives that come before any "::=" are credited to "root".
    std::string_view rule_ = "root";
    std::size_t in_rule_ = 0;
    std::size_t total_ = 0;
    std::string_view largest_rule_ = "root";
    std::size_t largest_ = 0;
};

}  // namespace

cv_common::Status check_schema_counts(const common_json& schema, std::string_view field)
{
    return check_counts(schema, field, "#", 0);
}

cv_common::Status check_grammar_size(std::string_view grammar, std::string_view field)
{
    return GrammarCounter(grammar).count(field);
}

}  // namespace cv_llama::llama_cpp
