/*
 * Checks how LogFilter parses a comma-separated directive list. A bare level sets the fallback for
 * every target. A `target=level` entry overrides it for that target and for names below it after
 * `::`.
 */
#include "cv_config/log_filter.hpp"

#include <gtest/gtest.h>

namespace cv_config {
namespace {

using cv_common::log::Level;

TEST(LogFilter, DefaultsToInfoAndHonoursTargetDirectives)
{
    const auto standard = LogFilter::default_filter();
    EXPECT_TRUE(standard.enabled(Level::info, "anything"));
    // The default filter allows info and above everywhere, so debug is refused even for a named
    // target.
    EXPECT_FALSE(standard.enabled(Level::debug, "cv_api"));

    const auto custom = LogFilter::parse("warn, cv_api=debug ,cv_api::access=off");
    ASSERT_TRUE(custom.has_value());
    EXPECT_TRUE(custom->enabled(Level::debug, "cv_api"));
    EXPECT_TRUE(custom->enabled(Level::debug, "cv_api::trace"));
    EXPECT_FALSE(custom->enabled(Level::error, "cv_api::access"));
    // `cv_apix` falls back to warn, not to cv_api's debug, so a target matches only whole or at a
    // `::` boundary, never as a plain prefix.
    EXPECT_FALSE(custom->enabled(Level::info, "cv_apix"));
    EXPECT_TRUE(custom->enabled(Level::warn, "cv_daemon"));

    const auto only_target = LogFilter::parse("cv_models=trace");
    ASSERT_TRUE(only_target.has_value());
    EXPECT_TRUE(only_target->enabled(Level::trace, "cv_models"));
    // With no bare level, a target that has no directive gets nothing, not even errors.
    EXPECT_FALSE(only_target->enabled(Level::error, "cv_api"));

    // An empty list, an unknown level, a missing level or target, and a target with a space are
    // each refused.
    for (const char* bad : {"", "loud", "cv_api=", "=info", "a b=info"})
        EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace cv_config
