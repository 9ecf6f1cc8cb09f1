/*
 * Decodes a parsed JSON Value tree into C++ variables and reports the first mismatch as a
 * DecodeError carrying a path and a position. A Path is a chain of segments linked to their
 * parents, and text walks it back to the root. The decode overloads cover strings, booleans,
 * unsigned integers and floats. decode_object matches an object's members against a list of Field
 * entries; each field reads its own value with the path extended by its key, and required fields
 * are checked at the end.
 */
#include "cv_common/json_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace cv_common::json {

std::string Path::text() const
{
    std::vector<const Path*> chain;
    // The walk stops before the segment whose parent is null, so the root adds no text. Segments
    // are gathered leaf first and written root first.
    for (const Path* p = this; p != nullptr && p->parent_ != nullptr; p = p->parent_) chain.push_back(p);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Path& segment = **it;
        // An index_plus_one_ of zero marks a named field; any other value is an array index plus
        // one. For example, root, then "items", then index 2, then "name" gives "items[2].name".
        if (segment.index_plus_one_ != 0) {
            text += '[' + std::to_string(segment.index_plus_one_ - 1) + ']';
        } else {
            if (!text.empty()) text += '.';
            text += segment.name_;
        }
    }
    return text;
}

std::unexpected<DecodeError> data_error(const Value& value, const Path& path, std::string message)
{
    // Data errors are placed at the end of the offending value.
    return std::unexpected(DecodeError{DecodeError::Kind::data, path.text(), std::move(message), value.end});
}

namespace {

// Text with no point and no exponent counts as an integer, so "1e3" is treated as floating point
// even though it is whole.
bool is_integer_text(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

std::string describe(const Value& value)
{
    switch (value.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
        case Kind::number:
            return (is_integer_text(value.text) ? "integer `" : "floating point `") + value.text + "`";
        case Kind::string:
            return "string \"" + value.text + "\"";
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

template <class T>
Status decode_unsigned(const Value& value, const Path& path, T& out, std::string_view expected)
{
    // The integer must be written as an integer: 3.0 is a type error, not the value 3.
    if (value.kind != Kind::number || !is_integer_text(value.text)) return type_error(value, path, expected);
    std::uint64_t parsed = 0;
    const char* begin = value.text.data();
    const char* end = begin + value.text.size();
    // Every width is parsed as u64 and then compared with T's maximum. "70000" parses but exceeds
    // 65535 for u16 and is refused. A minus sign makes from_chars fail, so a negative number is a
    // data error, not a type error.
    const auto [stop, error] = std::from_chars(begin, end, parsed);
    if (error != std::errc{} || stop != end || parsed > std::numeric_limits<T>::max())
        return data_error(value, path,
                          "invalid value: integer `" + value.text + "`, expected " + std::string(expected));
    out = static_cast<T>(parsed);
    return {};
}

}  // namespace

std::unexpected<DecodeError> type_error(const Value& value, const Path& path, std::string_view expected)
{
    return data_error(value, path, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Status decode(const Value& value, const Path& path, std::string& out)
{
    if (value.kind != Kind::string) return type_error(value, path, "a string");
    out = value.text;
    return {};
}

Status decode(const Value& value, const Path& path, bool& out)
{
    if (value.kind != Kind::boolean) return type_error(value, path, "a boolean");
    out = value.boolean;
    return {};
}

Status decode(const Value& value, const Path& path, std::uint16_t& out)
{
    return decode_unsigned(value, path, out, "u16");
}
Status decode(const Value& value, const Path& path, std::uint32_t& out)
{
    return decode_unsigned(value, path, out, "u32");
}
Status decode(const Value& value, const Path& path, std::uint64_t& out)
{
    return decode_unsigned(value, path, out, "u64");
}

Status decode(const Value& value, const Path& path, float& out)
{
    if (value.kind != Kind::number) return type_error(value, path, "f32");
    // Read as a double first, then narrow, as a reader of doubles would.
    double parsed = 0;
    const char* begin = value.text.data();
    const char* end = begin + value.text.size();
    const auto [stop, error] = std::from_chars(begin, end, parsed);
    if (error != std::errc{} || stop != end)
        return data_error(value, path, "invalid value: " + describe(value) + ", expected f32");
    // Converting a double beyond every float is undefined; it reads as an
    // infinity, as the narrowing would give on common hardware.
    constexpr double largest = std::numeric_limits<float>::max();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    out = std::abs(parsed) <= largest ? static_cast<float>(parsed) : (std::signbit(parsed) ? -infinity : infinity);
    return {};
}

Status decode_object(const Value& value, const Path& path, std::string_view expected,
                     std::initializer_list<Field> fields)
{
    if (value.kind != Kind::object) return type_error(value, path, expected);
    // seen records which fields have appeared, by each field's position in `fields`, so that
    // duplicates and missing required keys can be detected.
    std::vector<bool> seen(fields.size(), false);
    for (const Member& member : value.members) {
        const auto field =
            std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == member.key; });
        // A member whose key matches no field is ignored, not refused.
        if (field == fields.end()) continue;
        const auto slot = static_cast<std::size_t>(field - fields.begin());
        // A repeated key is refused at its second occurrence and located at the end of that key.
        if (seen[slot]) {
            return std::unexpected(DecodeError{DecodeError::Kind::data, path.text(),
                                               "duplicate field `" + member.key + "`", member.key_end});
        }
        seen[slot] = true;
        // The first failing field stops decoding. Fields read before it keep what they read.
        if (auto status = field->read(member.value, path.field(field->key)); !status) return status;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields.begin()[i];
        // A missing required field is reported at the object's end, taking the first one in
        // `fields` order. An absent optional field's read is never called.
        if (field.required && !seen[i]) {
            return std::unexpected(DecodeError{DecodeError::Kind::data, path.text(),
                                               "missing field `" + std::string(field.key) + "`", value.end});
        }
    }
    return {};
}

}  // namespace cv_common::json
