/*
 * Parses the text of environment variables into typed settings, and each function returns either
 * the value or an error saying what the value must be. Lists are split at commas by comma_list and
 * checked entry by entry. Numbers go through whole_number, which the duration parsers build on.
 * quoted renders a raw value for use in messages.
 */
#include "setting_values.hpp"

#include "cv_common/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

namespace cv_config::setting_values {

namespace {

using cv_common::Result;

// Splits at commas, trimming each entry; empty entries stay, for the caller
// to skip or refuse.
std::vector<std::string_view> comma_list(std::string_view text)
{
    // There is always at least one entry: "" gives one empty entry, and "a,,b" gives "a", "" and
    // "b".
    std::vector<std::string_view> entries;
    for (;;) {
        const auto comma = text.find(',');
        entries.push_back(cv_common::trim_unicode_whitespace(text.substr(0, comma)));
        if (comma == std::string_view::npos) return entries;
        text.remove_prefix(comma + 1);
    }
}

bool is_name_character(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// The host as a Host header's host part is compared: brackets of an IPv6
// literal dropped.
Result<std::string> host_name(std::string_view entry)
{
    std::string_view host = entry;
    // The entry needs more than two characters, so "[]" is not bracketed and then fails the name
    // check because of its brackets.
    const bool bracketed = entry.size() > 2 && entry.starts_with('[') && entry.ends_with(']');
    if (bracketed) host = entry.substr(1, entry.size() - 2);
    // Inside brackets only hex digits, ':' and '.' are allowed. Without brackets a colon is
    // refused, so a bare ::1 fails.
    const bool valid =
        bracketed ? std::ranges::all_of(host, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; })
                  : std::ranges::all_of(host, is_name_character);
    if (!valid) return cv_common::fail(quoted(entry) + " is not a host name");
    return std::string(host);
}

Result<RpcWorker> rpc_worker(std::string_view entry)
{
    const std::string shown = "'" + std::string(entry) + "'";
    // The last colon splits host from port, and any colon left in the host is refused below.
    const auto colon = entry.rfind(':');
    if (entry.empty()) return cv_common::fail("the list has an empty entry");
    if (colon == std::string_view::npos || colon == 0) return cv_common::fail(shown + " is not host:port");
    const std::string_view host = entry.substr(0, colon);
    const std::string_view port_text = entry.substr(colon + 1);
    const bool plain_host = std::ranges::none_of(host, [](unsigned char c) {
        return c <= ' ' || c == 0x7f || c == ':' || c == '[' || c == ']' || c == '/' || c == ',';
    });
    if (!plain_host) return cv_common::fail(shown + ": the host must be a name or an IPv4 address");
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
        return cv_common::fail(shown + ": the port must be a number from 1 to 65535");
    }
    return RpcWorker{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace

Result<std::int32_t> whole_number(std::string_view text, std::int32_t least, std::int32_t most)
{
    const auto refused = [&] {
        return cv_common::fail("must be a whole number from " + std::to_string(least) + " to " + std::to_string(most));
    };
    // from_chars takes a minus sign but not a plus sign.
    std::string_view digits = text;
    // "+42" becomes 42, while "+-5" and a lone "+" are refused.
    const bool plus = digits.starts_with('+');
    if (plus) digits.remove_prefix(1);
    if (digits.empty() || (plus && digits.front() == '-')) return refused();
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Out-of-range text such as "99999999999" makes from_chars report an error instead of
    // wrapping, and trailing characters leave end short of the text's end.
    if (error != std::errc{} || end != digits.data() + digits.size() || value < least || value > most) return refused();
    return value;
}

Result<std::chrono::milliseconds> milliseconds(std::string_view text)
{
    auto count = whole_number(text, 1, std::numeric_limits<std::int32_t>::max());
    if (!count) return std::unexpected(count.error());
    return std::chrono::milliseconds(*count);
}

Result<std::chrono::seconds> seconds(std::string_view text)
{
    auto count = whole_number(text, 0, std::numeric_limits<std::int32_t>::max());
    if (!count) return std::unexpected(count.error());
    return std::chrono::seconds(*count);
}

Result<std::optional<std::chrono::seconds>> keep_alive(std::string_view text)
{
    // Any negative whole number means for ever and gives no duration; a negative duration such as
    // "-1h" is refused.
    if (text.starts_with('-')) {
        if (!whole_number(text, std::numeric_limits<std::int32_t>::min(), -1))
            return cv_common::fail("must be seconds, a duration such as 5m or 1h30m, or -1 for ever");
        return std::nullopt;
    }
    if (auto plain = whole_number(text, 0, std::numeric_limits<std::int32_t>::max()))
        return std::chrono::seconds(*plain);
    // Groups of digits and a unit, each unit at most once, largest first.
    constexpr std::string_view units = "hms";
    constexpr std::int64_t unit_seconds[] = {3600, 60, 1};
    std::int64_t total = 0;
    std::size_t next_unit = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::int64_t count = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
        const std::size_t digits = static_cast<std::size_t>(end - rest.data());
        // units.find starts at next_unit, so each unit must come after the previous one: "1h30m"
        // passes, but "30m1h" and "1h1h" do not.
        const std::size_t unit = digits < rest.size() ? units.find(rest[digits], next_unit) : std::string_view::npos;
        if (error != std::errc{} || digits == 0 || unit == std::string_view::npos ||
            count > std::numeric_limits<std::int32_t>::max())
            return cv_common::fail("must be seconds, a duration such as 5m or 1h30m, or -1 for ever");
        // Each count is at most INT32_MAX and at most three groups are added, so the 64-bit total
        // cannot overflow; "1h30m" gives 3600 + 1800 = 5400.
        total += count * unit_seconds[unit];
        next_unit = unit + 1;
        // Skips the digits and the one unit character after them.
        rest.remove_prefix(digits + 1);
    }
    // Empty text has no groups, so it needs its own refusal here.
    if (text.empty() || total > std::numeric_limits<std::int32_t>::max())
        return cv_common::fail("must be seconds, a duration such as 5m or 1h30m, or -1 for ever");
    return std::chrono::seconds(total);
}

Result<bool> switch_value(std::string_view text)
{
    // Only exact matches count; "true", "01" and " 1" are refused.
    if (text == "0") return false;
    if (text == "1") return true;
    return cv_common::fail("must be 0 or 1");
}

Result<ChatTemplateChoice> chat_template_choice(std::string_view text)
{
    if (text == "auto") return ChatTemplateChoice::automatic;
    if (text == "chatml") return ChatTemplateChoice::chatml;
    if (text == "model") return ChatTemplateChoice::model;
    return cv_common::fail("must be auto, chatml or model");
}

Result<ReasoningChoice> reasoning_choice(std::string_view text)
{
    if (text == "drop") return ReasoningChoice::drop;
    if (text == "separate") return ReasoningChoice::separate;
    return cv_common::fail("must be drop or separate");
}

Result<std::optional<std::string>> utf8_text(std::string_view text)
{
    if (!cv_common::is_valid_utf8(text)) return cv_common::fail("must be valid UTF-8");
    // Blank but valid text gives no value, so a setting made only of whitespace counts as unset.
    if (cv_common::is_blank(text)) return std::optional<std::string>();
    return std::optional<std::string>(text);
}

Result<LogFilter> log_filter(std::string_view text)
{
    auto filter = LogFilter::parse(text);
    if (!filter) return cv_common::fail("must be log filter directives such as info,cv_api=debug");
    return std::move(*filter);
}

Result<std::vector<std::string>> host_names(std::string_view text)
{
    std::vector<std::string> names;
    for (const std::string_view entry : comma_list(text)) {
        // Empty entries are skipped, so "" and "a,,b" are accepted.
        if (entry.empty()) continue;
        auto name = host_name(entry);
        if (!name) return std::unexpected(name.error());
        names.push_back(std::move(*name));
    }
    return names;
}

Result<std::vector<RpcWorker>> rpc_workers(std::string_view text)
{
    std::vector<RpcWorker> workers;
    // Blank text means no workers. After that every entry must be well formed, so "a:1,,b:2" fails
    // on its empty entry.
    if (cv_common::is_blank(text)) return workers;
    for (const std::string_view entry : comma_list(text)) {
        auto worker = rpc_worker(entry);
        if (!worker) return std::unexpected(worker.error());
        // Duplicates are found through RpcWorker's equality, and the message shows the entry as
        // host:port.
        if (std::ranges::find(workers, *worker) != workers.end()) {
            return cv_common::fail("'" + worker->endpoint() + "' is listed twice");
        }
        workers.push_back(std::move(*worker));
    }
    // The count limit is checked only after the whole list is parsed, so errors in entries are
    // reported before it.
    if (workers.size() > max_rpc_workers) {
        return cv_common::fail("at most " + std::to_string(max_rpc_workers) + " workers are supported");
    }
    return workers;
}

std::string quoted(std::string_view text)
{
    const bool utf8 = cv_common::is_valid_utf8(text);
    std::string shown = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control characters and DEL are always escaped. Bytes of 0x80 and up are kept only when
        // the whole text is valid UTF-8, so one bad byte makes every non-ASCII byte escaped.
        // "a\nb" shows as 'a\x0ab'.
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
            // Room for the four characters of \xNN and the terminating NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown + "'";
}

}  // namespace cv_config::setting_values
