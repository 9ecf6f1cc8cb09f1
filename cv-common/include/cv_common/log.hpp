#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Structured log events: a level, a target (the emitting module's path, such
// as "cv_api::access"), a message and named fields, optionally inside spans.
// Where the events go is decided once at startup by installing a destination;
// until then they are dropped.
namespace cv_common::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
    // display: written bare (numbers, booleans, text recorded for display);
    // quoted: written in double quotes with escapes.
    enum class Style { display, quoted };

    std::string_view name;
    std::string value;
    Style style;
};

inline Field text(std::string_view name, std::string_view value)
{
    return {name, std::string(value), Field::Style::quoted};
}
inline Field display(std::string_view name, std::string_view value)
{
    return {name, std::string(value), Field::Style::display};
}
template <std::integral T>
Field display(std::string_view name, T value)
{
    if constexpr (std::same_as<T, bool>) {
        return {name, value ? "true" : "false", Field::Style::display};
    } else {
        return {name, std::to_string(value), Field::Style::display};
    }
}

struct Span {
    std::string_view name;
    std::span<const Field> fields;
};

struct Event {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::span<const Span> spans;  // outermost first
};

class Destination {
public:
    virtual ~Destination() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
};

// Installs the process-wide destination; called once, before serving.
void install(std::shared_ptr<Destination> destination);

bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {},
          std::span<const Span> spans = {});

inline void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace cv_common::log
