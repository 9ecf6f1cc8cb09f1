// What the real daemon writes to its console and to the day's log file.
#include "cv_e2e/daemon.hpp"
#include "cv_e2e/http_client.hpp"
#include "cv_testing/terminal.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::string without_colour(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

class DaemonLogging : public ::testing::Test {
protected:
    DaemonLogging() : port_(cv_e2e::free_loopback_port()), model_(cv_e2e::tiny_model(home_.path())) {}

    // Serves one health request so that there is an access event, then stops.
    cv_e2e::Daemon& run_once(cv_testing::EnvironmentChanges env)
    {
        // A fresh port: a stopped daemon's listener may outlive it for a moment.
        port_ = cv_e2e::free_loopback_port();
        daemon_.emplace(home_, std::vector<std::string>{"--port", std::to_string(port_), "--model", model_.string()},
                        std::move(env));
        EXPECT_TRUE(daemon_->wait_until_listening(port_)) << daemon_->err();
        EXPECT_EQ(cv_e2e::http_request(port_, {.target = "/health"}).status, 200u);
        EXPECT_TRUE(daemon_->wait_for_log("cv_api::access: [api] request"));
        return *daemon_;
    }

    cv_e2e::DaemonHome home_;
    std::uint16_t port_;
    std::filesystem::path model_;
    std::optional<cv_e2e::Daemon> daemon_;
};

// Standard output as a file, as a service manager or `> out.log` gives it.
TEST_F(DaemonLogging, AConsoleThatIsAFileGetsTheFileLinesWithoutColour)
{
    auto& daemon = run_once({{"NO_COLOR", std::nullopt}});
    EXPECT_EQ(daemon.out().find('\x1b'), std::string::npos);
    EXPECT_EQ(home_.log_text(), daemon.out());
    EXPECT_EQ(daemon.out().find("DEBUG"), std::string::npos);
}

TEST_F(DaemonLogging, TheFilterVariableAddsDebugEventsAndAnInvalidOneFallsBackToTheDefault)
{
    auto& daemon = run_once({{"CV_LOG", "info,cv_api=debug"}});
    EXPECT_NE(daemon.out().find("DEBUG"), std::string::npos) << daemon.out();
    EXPECT_EQ(home_.log_text(), daemon.out());

    daemon_.reset();
    auto& fallback = run_once({{"CV_LOG", "cv_api=loud"}});
    EXPECT_EQ(fallback.out().find("DEBUG"), std::string::npos);
    EXPECT_NE(fallback.out().find(" INFO"), std::string::npos);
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
        const std::uint16_t port = cv_e2e::free_loopback_port();
        cv_testing::Terminal terminal(CORVANE_DAEMON_PATH, {"--port", std::to_string(port), "--model", model_.string()},
                                      {{"HOME", home_.path().string()}, {"NO_COLOR", c.no_color}});
        ASSERT_TRUE(terminal.wait_for("Corvane daemon ready")) << terminal.output();
        ASSERT_TRUE(terminal.wait_for("\n", terminal.output().find("Corvane daemon ready")));
        EXPECT_EQ(terminal.output().find("\x1b[") != std::string::npos, c.coloured) << c.no_color.value_or("unset");
        const std::regex ready("Corvane daemon ready url=http://127\\.0\\.0\\.1:" + std::to_string(port) +
                               " model=local-gguf model_size=[0-9]+\\.[0-9] MiB context_ceiling=[0-9]+\r?\n");
        EXPECT_TRUE(std::regex_search(without_colour(terminal.output()), ready)) << terminal.output();
    }
    EXPECT_EQ(home_.log_text().find('\x1b'), std::string::npos);
}

}  // namespace
