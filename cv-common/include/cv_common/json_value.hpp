#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cv_common::json {

// Line and column (both from 1; column 0 for an empty document) of one byte.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

enum class Kind { null, boolean, number, string, array, object };

struct Member;

// A parsed JSON document that remembers where every value ends, so that typed
// reads can report " at line L column C" the way the reader would. Objects keep
// their members in document order, repeated keys included, so that a typed read
// can refuse a key given twice. Numbers keep the text they were written as.
struct Value {
    Kind kind = Kind::null;
    Position end;  // the value's last character
    bool boolean = false;
    std::string text;  // a string's content, or a number as written
    std::vector<Value> items;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    Position key_end;
    Value value;
};

// Why a document could not be read. `syntax` failures are malformed JSON;
// `data` failures are well-formed JSON that does not fit the record read.
struct DecodeError {
    enum class Kind { syntax, data };
    Kind kind;
    std::string path;     // "messages[0].content", empty at the top level
    std::string message;  // "missing field `model`"
    Position position;

    // "{message} at line L column C"
    std::string text() const;
    // The same, preceded by "{path}: " when the fault lies inside a field or element.
    std::string text_with_path() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Nesting deeper than this is refused, so that neither parsing nor freeing a
// hostile document can exhaust the stack.
inline constexpr std::size_t max_depth = 128;

// Parses one UTF-8 JSON document; only white space may follow it.
Decoded<Value> parse(std::string_view text);

}  // namespace cv_common::json
