// What the real daemon writes to its console and to the day's log file.
#include "daemon_test.hpp"

#include "cv_testing/terminal.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::string without_colour(const std::string& text)
{
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

class DaemonLogging : public e2e::DaemonTest {
protected:
    // Serves one health request so that there is an access event, then stops.
    cv_testing::Daemon& run_once(cv_testing::EnvironmentChanges env)
    {
        EXPECT_TRUE(start({.env = std::move(env)}));
        EXPECT_EQ(send({.target = "/health"}).status, 200u);
        EXPECT_TRUE(daemon_->wait_for_log("cv_api::access: [api] request"));
        return *daemon_;
    }
};

// Standard output as a file, as a service manager or `> out.log` gives it.
TEST_F(DaemonLogging, AConsoleThatIsAFileGetsTheFileLinesWithoutColour)
{
    auto& daemon = run_once({{"NO_COLOR", std::nullopt}});
    EXPECT_EQ(daemon.out().find('\x1b'), std::string::npos);
    EXPECT_EQ(home_.log_text(), daemon.out());
    EXPECT_EQ(daemon.out().find("DEBUG"), std::string::npos);
}

TEST_F(DaemonLogging, TheFilterVariableAddsDebugEvents)
{
    auto& daemon = run_once({{"CV_LOG", "info,cv_api=debug"}});
    EXPECT_NE(daemon.out().find("DEBUG"), std::string::npos) << daemon.out();
    EXPECT_EQ(home_.log_text(), daemon.out());
}

// On a terminal the console is coloured unless NO_COLOR says otherwise; the
// file never is. Either way one line says when the daemon is ready, and what
// it serves.
TEST_F(DaemonLogging, ATerminalGetsColourUnlessNoColorIsSet)
{
    struct Case {
        std::optional<std::string> no_color;
        bool coloured;
    };
    const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
    for (const auto& c : cases) {
        cv_testing::Terminal terminal(CORVANE_DAEMON_PATH, {"--port", "0", "--model", model_.string()},
                                      {{"HOME", home_.path().string()}, {"NO_COLOR", c.no_color}});
        ASSERT_TRUE(terminal.wait_for("Corvane daemon ready")) << terminal.output();
        ASSERT_TRUE(terminal.wait_for("\n", terminal.output().find("Corvane daemon ready")));
        EXPECT_EQ(terminal.output().find("\x1b[") != std::string::npos, c.coloured) << c.no_color.value_or("unset");
        const std::regex ready(
            "Corvane daemon ready url=http://127\\.0\\.0\\.1:[1-9][0-9]* model=local-gguf "
            "model_size=[0-9]+\\.[0-9] MiB context_ceiling=[0-9]+\r?\n");
        EXPECT_TRUE(std::regex_search(without_colour(terminal.output()), ready)) << terminal.output();
    }
    EXPECT_EQ(home_.log_text().find('\x1b'), std::string::npos);
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(DaemonLogging, AnInvalidFilterFallsBackToTheDefaultWithAWarning)
{
    auto& daemon = run_once({{"CV_LOG", "cv_api=loud"}});
    EXPECT_EQ(daemon.out().find("DEBUG"), std::string::npos);
    EXPECT_NE(daemon.out().find(" INFO"), std::string::npos);
    EXPECT_EQ(count_of(home_.log_text(), " WARN cv_daemon: invalid CV_LOG value 'cv_api=loud'"), 1u)
        << home_.log_text();
}

TEST_F(DaemonLogging, UnusableGpuLayersFallBackToAllOfThemWithAWarning)
{
    auto& daemon = run_once({{"NO_COLOR", "1"}, {"CV_LLAMA_GPU_LAYERS", "lots"}});
    EXPECT_EQ(count_of(daemon.out(), " WARN cv_daemon: invalid CV_LLAMA_GPU_LAYERS value 'lots'"), 1u) << daemon.out();
    EXPECT_NE(daemon.out().find("all layers (99) are offloaded"), std::string::npos);
}

}  // namespace
