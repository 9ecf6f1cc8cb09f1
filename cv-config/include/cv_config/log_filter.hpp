#pragma once

#include "cv_common/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_config {

// Which events are recorded, by target and level. Directives are written as a
// comma-separated list of entries, each a level ("info") or a target and a
// level ("cv_api=debug"); the most specific target entry wins, and a bare
// level applies to every other target. Levels: trace, debug, info, warn,
// error, off.
class LogFilter {
public:
    // INFO and above for every target.
    static LogFilter default_filter();
    // Nothing when the text is not a valid list of directives.
    static std::optional<LogFilter> parse(std::string_view directives);

    bool enabled(cv_common::log::Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty for the bare level
        int threshold;       // lowest level recorded; above error means off
    };
    std::vector<Directive> directives_;
};

}  // namespace cv_config
