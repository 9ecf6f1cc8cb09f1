#pragma once

#include "cv_common/json_value.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Typed reads from a parsed document. Each record type provides an overload
//     json::Status decode(const json::Value&, const json::Path&, Record&);
// usually built from decode_object, and the generic overloads below compose
// those into optionals and lists.
namespace cv_common::json {

using Status = Decoded<void>;

// Where a value lies in its document: a chain of field names and indices,
// written "messages[0].content".
class Path {
public:
    Path() = default;
    Path field(std::string_view name) const { return Path(this, name, 0); }
    Path index(std::size_t i) const { return Path(this, {}, i + 1); }
    std::string text() const;

private:
    Path(const Path* parent, std::string_view name, std::size_t index_plus_one)
        : parent_(parent), name_(name), index_plus_one_(index_plus_one)
    {
    }

    const Path* parent_ = nullptr;
    std::string_view name_;
    std::size_t index_plus_one_ = 0;  // 0 for a field
};

// A data failure ("invalid type: ..., expected ...") at `value`.
std::unexpected<DecodeError> data_error(const Value& value, const Path& path, std::string message);
// "invalid type: {what the value is}, expected {expected}".
std::unexpected<DecodeError> type_error(const Value& value, const Path& path, std::string_view expected);

Status decode(const Value& value, const Path& path, std::string& out);
Status decode(const Value& value, const Path& path, bool& out);
Status decode(const Value& value, const Path& path, std::uint16_t& out);
Status decode(const Value& value, const Path& path, std::uint32_t& out);
Status decode(const Value& value, const Path& path, std::uint64_t& out);
Status decode(const Value& value, const Path& path, float& out);

// null reads as absent.
template <class T>
Status decode(const Value& value, const Path& path, std::optional<T>& out)
{
    if (value.kind == Kind::null) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto status = decode(value, path, inner); !status) return status;
    out = std::move(inner);
    return {};
}

template <class T>
Status decode(const Value& value, const Path& path, std::vector<T>& out)
{
    if (value.kind != Kind::array) return type_error(value, path, "a sequence");
    out.clear();
    out.reserve(value.items.size());
    for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (auto status = decode(value.items[i], path.index(i), out.emplace_back()); !status) return status;
    }
    return {};
}

// One known key of a record.
struct Field {
    std::string_view key;
    bool required;
    std::function<Status(const Value&, const Path&)> read;
};

template <class T>
Field required(std::string_view key, T& out)
{
    return {key, true, [&out](const Value& v, const Path& p) { return decode(v, p, out); }};
}

// A key that may be missing; its target keeps its value then.
template <class T>
Field optional(std::string_view key, T& out)
{
    return {key, false, [&out](const Value& v, const Path& p) { return decode(v, p, out); }};
}

// Reads an object's known keys in document order. Unknown keys are ignored; a
// known key given twice is "duplicate field `k`"; afterwards the first missing
// required key, in the order of `fields`, is "missing field `k`" at the
// object's closing brace. `expected` names the record in a type error.
Status decode_object(const Value& value, const Path& path, std::string_view expected,
                     std::initializer_list<Field> fields);

// Parses `text` and decodes the whole document into `out`.
template <class T>
Status read_document(std::string_view text, T& out)
{
    auto document = parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return decode(*document, Path{}, out);
}

}  // namespace cv_common::json
