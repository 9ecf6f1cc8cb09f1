/*
 * Builds JSON text in a string buffer through chained calls, either compact or indented by two
 * spaces, chosen at construction. Each method forwards to whichever rapidjson writer the Impl
 * holds, through a visit that skips the empty state, and returns the Writer. take copies out what
 * has been written so far. Callers keep begin and end calls balanced and give a key before each
 * object member.
 */
#include "cv_common/json_writer.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <variant>

namespace cv_common::json {

struct Writer::Impl {
    explicit Impl(Style style)
    {
        if (style == Style::compact) {
            // The buffer member is declared before the variant, so it exists before the writer
            // that refers to it is placed.
            writer.emplace<rapidjson::Writer<rapidjson::StringBuffer>>(buffer);
        } else {
            writer.emplace<rapidjson::PrettyWriter<rapidjson::StringBuffer>>(buffer).SetIndent(' ', 2);
        }
    }

    template <class F>
    void with(F&& f)
    {
        std::visit(
            [&](auto& w) {
                // monostate is only the variant's initial state, and both constructor branches
                // replace it.
                if constexpr (!std::is_same_v<std::decay_t<decltype(w)>, std::monostate>) f(w);
            },
            writer);
    }

    rapidjson::StringBuffer buffer;
    std::variant<std::monostate, rapidjson::Writer<rapidjson::StringBuffer>,
                 rapidjson::PrettyWriter<rapidjson::StringBuffer>>
        writer;
};

Writer::Writer(Style style) : impl_(std::make_unique<Impl>(style)) {}
Writer::~Writer() = default;

Writer& Writer::begin_object()
{
    impl_->with([](auto& w) { w.StartObject(); });
    return *this;
}
Writer& Writer::end_object()
{
    impl_->with([](auto& w) { w.EndObject(); });
    return *this;
}
Writer& Writer::begin_array()
{
    impl_->with([](auto& w) { w.StartArray(); });
    return *this;
}
Writer& Writer::end_array()
{
    impl_->with([](auto& w) { w.EndArray(); });
    return *this;
}
Writer& Writer::null()
{
    impl_->with([](auto& w) { w.Null(); });
    return *this;
}
Writer& Writer::boolean(bool value)
{
    impl_->with([&](auto& w) { w.Bool(value); });
    return *this;
}
Writer& Writer::number(std::uint64_t value)
{
    impl_->with([&](auto& w) { w.Uint64(value); });
    return *this;
}
Writer& Writer::number(std::int64_t value)
{
    impl_->with([&](auto& w) { w.Int64(value); });
    return *this;
}

Writer& Writer::key(std::string_view name)
{
    impl_->with([&](auto& w) { w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true); });
    return *this;
}

Writer& Writer::string(std::string_view text)
{
    impl_->with([&](auto& w) { w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true); });
    return *this;
}

// A float goes in as ready-made text, so its form comes from float_text and not from the writer's
// double formatting.
Writer& Writer::number(float value) { return raw(float_text(value)); }

Writer& Writer::raw(std::string_view json)
{
    // RawValue inserts the text as it is, with no check that it is valid JSON.
    impl_->with([&](auto& w) { w.RawValue(json.data(), json.size(), rapidjson::kNumberType); });
    return *this;
}

std::string Writer::take() { return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize()); }

std::string float_text(float value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // to_chars gives the shortest text that reads back to the same float, and for a whole number
    // that text has no point: 3.0f prints as "3", which becomes "3.0". Text with a point, an
    // exponent, "inf" or "nan" is left alone.
    if (text.find_first_of(".einf") == std::string::npos) text += ".0";
    return text;
}

}  // namespace cv_common::json
