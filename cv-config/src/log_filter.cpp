/*
 * Parses comma-separated log filter directives and answers whether a message at a given level and
 * target should be logged. Each directive pairs a target (a module path, or empty for all targets)
 * with a level threshold. parse builds the list, and enabled picks the most specific directive
 * that covers the target and compares levels as integers.
 */
#include "cv_config/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace cv_config {

namespace {

// This is one above the highest level, so no message level reaches it and "off" silences the
// targets it names.
constexpr int off_threshold = static_cast<int>(cv_common::log::Level::error) + 1;

std::optional<int> parse_level(std::string_view text)
{
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    using cv_common::log::Level;
    if (lower == "trace") return static_cast<int>(Level::trace);
    if (lower == "debug") return static_cast<int>(Level::debug);
    if (lower == "info") return static_cast<int>(Level::info);
    if (lower == "warn") return static_cast<int>(Level::warn);
    if (lower == "error") return static_cast<int>(Level::error);
    if (lower == "off") return off_threshold;
    return std::nullopt;
}

bool is_target_text(std::string_view text)
{
    // Empty text is refused, so an entry like "=debug" fails instead of becoming a global
    // directive.
    return !text.empty() &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

// `target` lies within the module path `prefix`.
bool within(std::string_view target, std::string_view prefix)
{
    // "cv_api" covers both "cv_api" and "cv_api::http" but not "cv_apix", so a match must end at a
    // module boundary.
    return target.starts_with(prefix) &&
           (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

LogFilter LogFilter::default_filter()
{
    LogFilter filter;
    // An empty target applies to every message, so with no other directive info and above pass.
    filter.directives_.push_back({"", static_cast<int>(cv_common::log::Level::info)});
    return filter;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives)
{
    LogFilter filter;
    bool any = false;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        const std::string_view entry = trim_ascii(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        // Blank entries, as in "info,,debug", are skipped and do not count toward any.
        if (entry.empty()) continue;

        const auto equals = entry.find('=');
        const std::string_view target = equals == std::string_view::npos ? std::string_view{} : entry.substr(0, equals);
        const auto level = parse_level(equals == std::string_view::npos ? entry : entry.substr(equals + 1));
        // One bad entry rejects the whole string, and an entry without '=' sets the level for all
        // targets.
        if (!level || (equals != std::string_view::npos && !is_target_text(target))) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
        any = true;
    }
    if (!any) return std::nullopt;
    return filter;
}

bool LogFilter::enabled(cv_common::log::Level level, std::string_view target) const
{
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        const bool applies = directive.target.empty() || within(target, directive.target);
        // The longest target wins, and through ">=" a later directive of equal length overrides an
        // earlier one. With "info,cv_api=debug", a debug message from cv_api::http passes and one
        // from cv_other does not.
        if (applies && (best == nullptr || directive.target.size() >= best->target.size())) best = &directive;
    }
    // When no directive applies, as when every directive names some other target, the message is
    // disabled.
    return best != nullptr && static_cast<int>(level) >= best->threshold;
}

}  // namespace cv_config
