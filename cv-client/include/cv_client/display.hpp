#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Texts for people: sizes, ages, the line of a running download, and the
// speeds of a generation.
namespace cv_client {

// Binary units with one decimal from KiB up: "512 B", "1.5 KiB", "4.0 GiB".
std::string human_size(std::uint64_t bytes);

// How long ago: "just now", "5 minutes ago", "3 hours ago", "2 days ago".
std::string human_age(std::chrono::seconds elapsed);

// Seconds since the epoch of an RFC 3339 timestamp "YYYY-MM-DDTHH:MM:SS[.f](Z|+HH:MM|-HH:MM)".
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Rows of cells in columns two spaces apart, a character counted as one
// column, trailing spaces dropped; one line per row.
std::string aligned_table(const std::vector<std::vector<std::string>>& rows);

// "m:ss" or "h:mm:ss".
std::string clock_text(std::chrono::seconds duration);

// The state of one download as its progress events tell it.
struct TransferView {
    std::string stage;  // "preparing", "transferring", "finalizing", "complete"
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
    double seconds = 0;  // since the transfer began
};

// "12.0 MiB / 48.0 MiB  25%  3.0 MiB/s  0:12 left"; parts that are not known
// yet (total, rate) are left out. With `bar_width`, a bar of that many cells
// leads the line.
std::string progress_line(const TransferView& view, std::size_t bar_width = 0);

// One answer's token counts and times, as the client saw them.
struct GenerationTimes {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t cached_tokens = 0;  // of the prompt, reused from an earlier request
    std::uint64_t generated_tokens = 0;
    double prompt_seconds = 0;      // from the request to the first token
    double generation_seconds = 0;  // from the first token to the last
};

// Two lines: the prompt's tokens per second (of those evaluated, not reused)
// and the generation's (after the first token, which the prompt's evaluation
// gives); a rate without tokens or time is left out.
std::string speed_report(const GenerationTimes& times);

}  // namespace cv_client
