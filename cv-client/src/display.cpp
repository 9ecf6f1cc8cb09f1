/*
 * Formats numbers and times for the terminal: byte sizes, ages, clock durations, a download
 * progress line, generation speeds and padded table columns. It also parses ISO 8601 timestamps
 * into Unix seconds. The functions keep no state, and progress_line builds on human_size and
 * clock_text.
 */
#include "cv_client/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace cv_client {

// Uses binary units with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KiB". Past TiB the
// number keeps growing, so 2048 TiB gives "2048.0 TiB".
std::string human_size(std::uint64_t bytes)
{
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string human_age(std::chrono::seconds elapsed)
{
    // A negative age from clock skew clamps to 0, which reads "just now". Division truncates, so
    // 119 s gives "1 minute ago".
    const auto seconds = std::max<std::int64_t>(elapsed.count(), 0);
    const auto plural = [](std::int64_t count, std::string_view unit) {
        return fmt::format("{} {}{} ago", count, unit, count == 1 ? "" : "s");
    };
    if (seconds < 60) return "just now";
    if (seconds < 3600) return plural(seconds / 60, "minute");
    if (seconds < 86400) return plural(seconds / 3600, "hour");
    return plural(seconds / 86400, "day");
}

std::string aligned_table(const std::vector<std::vector<std::string>>& rows)
{
    // Names that are not ASCII (and the marks of replaced controls) line up too.
    const auto columns = [](std::string_view text) {
        return static_cast<std::size_t>(
            std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may have different lengths; widths grows to the longest row.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));
    }
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Two spaces separate columns and the last cell is not padded. The trim below removes
            // the padding left when empty cells end a row.
            if (i + 1 < row.size()) line.append(widths[i] - columns(row[i]) + 2, ' ');
        }
        while (line.ends_with(' ')) line.pop_back();
        table += line + '\n';
    }
    return table;
}

// Accepts "YYYY-MM-DDTHH:MM:SS", then an optional fraction that is discarded, then "Z" or
// "+HH:MM"/"-HH:MM". Any other trailing text gives nullopt.
std::optional<std::int64_t> parse_timestamp(std::string_view text)
{
    std::tm parts{};
    int consumed = 0;
    const std::string copy(text);
    // %n stores how many characters were read so far and does not count toward the 6 conversions
    // returned.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    }
    std::int64_t offset = 0;
    if (rest == "Z") {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int hours = 0, minutes = 0;
        if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) != 2) return std::nullopt;
        // "+02:00" gives 7200, which is subtracted because local time ran ahead of UTC.
        offset = (rest[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    } else {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC, unlike mktime, which would apply the local zone.
    return static_cast<std::int64_t>(timegm(&parts)) - offset;
}

std::string clock_text(std::chrono::seconds duration)
{
    const auto total = std::max<std::int64_t>(duration.count(), 0);
    // 3725 s gives "1:02:05" and 65 s gives "1:05".
    if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

std::string progress_line(const TransferView& view, std::size_t bar_width)
{
    std::string line;
    // A fraction exists only when the total is known and above zero. It is capped at 1 so that a
    // total that is too small cannot overfill the bar.
    const std::optional<double> fraction =
        view.total && *view.total > 0
            ? std::optional(std::min(1.0, static_cast<double>(view.bytes) / static_cast<double>(*view.total)))
            : std::nullopt;
    if (bar_width > 0) {
        // Truncates: a width of 20 at 0.49 gives 9 '#' and 11 '-'.
        const auto filled = fraction ? static_cast<std::size_t>(*fraction * static_cast<double>(bar_width)) : 0;
        line += '[' + std::string(filled, '#') + std::string(bar_width - filled, '-') + "] ";
    }
    line += human_size(view.bytes);
    if (view.total) line += " / " + human_size(*view.total);
    if (fraction) line += fmt::format("  {:3.0f}%", *fraction * 100);
    // The rate waits for 0.2 s and at least one byte, so it never divides by zero. For 40 MiB of
    // 100 MiB after 10 s: 4 MiB/s, and 60 MiB / 4 MiB/s rounds to "0:15 left".
    if (view.seconds > 0.2 && view.bytes > 0) {
        const double rate = static_cast<double>(view.bytes) / view.seconds;
        line += "  " + human_size(static_cast<std::uint64_t>(rate)) + "/s";
        if (view.total && *view.total >= view.bytes) {
            const auto left = static_cast<std::int64_t>(static_cast<double>(*view.total - view.bytes) / rate + 0.5);
            line += "  " + clock_text(std::chrono::seconds(left)) + " left";
        }
    }
    return line;
}

std::string speed_report(const GenerationTimes& times)
{
    const auto rate = [](std::uint64_t tokens, double seconds) {
        return tokens > 0 && seconds > 0 ? fmt::format(", {:.1f} tokens/s", static_cast<double>(tokens) / seconds) : "";
    };
    // Only uncached prompt tokens count toward the prompt rate. The min keeps an oversized cached
    // count from wrapping around.
    const std::uint64_t evaluated = times.prompt_tokens - std::min(times.cached_tokens, times.prompt_tokens);
    // The generation rate divides tokens after the first by the generation time: 101 tokens in 4 s
    // gives 25.0 tokens/s.
    const std::uint64_t after_first = times.generated_tokens > 0 ? times.generated_tokens - 1 : 0;
    const auto tokens = [](std::uint64_t count) { return fmt::format("{} token{}", count, count == 1 ? "" : "s"); };
    return fmt::format("prompt      {} ({} cached) in {:.2f} s{}\ngeneration  {} in {:.2f} s{}\n",
                       tokens(times.prompt_tokens), times.cached_tokens, times.prompt_seconds,
                       rate(evaluated, times.prompt_seconds), tokens(times.generated_tokens), times.generation_seconds,
                       rate(after_first, times.generation_seconds));
}

}  // namespace cv_client
