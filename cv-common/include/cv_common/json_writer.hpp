#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cv_common::json {

// Writes JSON in one of the two layouts the daemon uses: compact for HTTP
// answers, and two-space indentation with one key per line for the files it
// keeps. Strings are written as UTF-8 with the standard escapes.
class Writer {
public:
    enum class Style { compact, indented };

    explicit Writer(Style style = Style::compact);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& null();
    Writer& boolean(bool value);
    Writer& number(std::uint64_t value);
    Writer& number(std::int64_t value);
    // The shortest decimal that reads back as the same float.
    Writer& number(float value);
    // A value that is already JSON text.
    Writer& raw(std::string_view json);

    template <class T>
    Writer& optional_string(const T& maybe)
    {
        return maybe ? string(*maybe) : null();
    }

    // The document written so far.
    std::string take();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Shortest decimal text that reads back as the same float; integral values
// keep a ".0" so that they read back as floating point.
std::string float_text(float value);

}  // namespace cv_common::json
