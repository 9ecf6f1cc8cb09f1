/*
 * Formats a log event into one text line through LineBuilder, which appends to the caller's
 * string. It wraps each styled piece in a style code and a reset only when colour is on, so plain
 * and coloured lines share one layout. append_log_line orders the parts: the time, the padded
 * level, each span with its fields in braces and a trailing colon, the target, the message, then
 * the event's own fields. Field values are written as they are or quoted with escapes, as each
 * field's style asks.
 */
#include "log_line.hpp"

#include "cv_common/time_text.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>

namespace cv_daemon {

namespace {

using cv_common::log::Field;
using cv_common::log::Level;

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view italic = "\x1b[3m";

// Every level text is five characters wide, with shorter names padded on the left, so that
// messages line up in columns.
std::string_view level_text(Level level)
{
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
    }
    // Reached only for a value outside the listed levels, and it keeps the same five-character
    // width.
    return "?????";
}

std::string_view level_colour(Level level)
{
    switch (level) {
        case Level::trace:
            return "\x1b[35m";
        case Level::debug:
            return "\x1b[34m";
        case Level::info:
            return "\x1b[32m";
        case Level::warn:
            return "\x1b[33m";
        case Level::error:
            return "\x1b[31m";
    }
    return "";
}

class LineBuilder {
public:
    LineBuilder(std::string& line, bool colour) : line_(line), colour_(colour) {}

    void styled(std::string_view style, std::string_view text)
    {
        if (colour_) line_ += style;
        line_ += text;
        if (colour_) line_ += reset;
    }
    void plain(std::string_view text) { line_ += text; }

    void field(const Field& field)
    {
        styled(italic, field.name);
        styled(dim, "=");
        if (field.style == Field::Style::display) {
            plain(field.value);
        } else {
            quoted(field.value);
        }
    }

    // UTC time with microseconds, as "2025-03-07T09:15:02.123456Z".
    void time(std::chrono::system_clock::time_point time)
    {
        using namespace std::chrono;
        // Flooring splits the time into whole seconds, whose text is cached below, and a remainder
        // printed as six-digit microseconds: 7 microseconds past the second prints ".000007Z".
        // Floor rather than truncation keeps the remainder non-negative for times before the
        // epoch.
        const auto seconds = floor<std::chrono::seconds>(time);
        if (colour_) line_ += dim;
        append_date_time(seconds);
        fmt::format_to(std::back_inserter(line_), FMT_COMPILE(".{:06}Z"),
                       duration_cast<microseconds>(time - seconds).count());
        if (colour_) line_ += reset;
    }

private:
    // Events come many to the second, so each thread keeps the text of the
    // last second it wrote.
    void append_date_time(std::chrono::sys_seconds seconds)
    {
        // Starting at the minimum second makes the first call on a thread build the text for any
        // real time. Because the cache is thread_local, it needs no lock.
        thread_local std::chrono::sys_seconds last_second = std::chrono::sys_seconds::min();
        thread_local std::string last_text;
        if (seconds != last_second) {
            last_text.clear();
            cv_common::append_utc_date_time_text(last_text, seconds);
            last_second = seconds;
        }
        line_ += last_text;
    }

    void quoted(std::string_view text)
    {
        line_ += '"';
        for (const char c : text) {
            switch (c) {
                case '"':
                    line_ += "\\\"";
                    break;
                case '\\':
                    line_ += "\\\\";
                    break;
                case '\n':
                    line_ += "\\n";
                    break;
                case '\r':
                    line_ += "\\r";
                    break;
                case '\t':
                    line_ += "\\t";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                        fmt::format_to(std::back_inserter(line_), "\\u{{{:x}}}", static_cast<unsigned>(c));
                    } else {
                        line_ += c;
                    }
            }
        }
        line_ += '"';
    }

    std::string& line_;
    bool colour_;
};

}  // namespace

void append_log_line(std::string& text, const cv_common::log::Event& event, bool colour)
{
    LineBuilder line(text, colour);
    line.time(event.time);
    line.plain(" ");
    line.styled(level_colour(event.level), level_text(event.level));
    line.plain(" ");
    for (const auto& span : event.spans) {
        line.styled(bold, span.name);
        if (!span.fields.empty()) {
            line.styled(bold, "{");
            for (std::size_t i = 0; i < span.fields.size(); ++i) {
                if (i > 0) line.plain(" ");
                line.field(span.fields[i]);
            }
            line.styled(bold, "}");
        }
        line.styled(dim, ":");
    }
    // The space after the spans is added only when there were spans, so an event without spans has
    // a single space between the level and the target.
    if (!event.spans.empty()) line.plain(" ");
    line.styled(dim, event.target);
    line.styled(dim, ":");
    line.plain(" ");
    line.plain(event.message);
    for (const auto& field : event.fields) {
        line.plain(" ");
        line.field(field);
    }
    line.plain("\n");
}

}  // namespace cv_daemon
