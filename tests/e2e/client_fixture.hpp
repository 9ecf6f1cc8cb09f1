#pragma once

// The `corvane` command as its own process against a real corvane-daemon
// serving the tiny test model, with HOME in a temporary folder.
#include "daemon_test.hpp"

#include "cv_common/json_value.hpp"
#include "cv_testing/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace client_e2e {

inline const std::filesystem::path client_path = CORVANE_CLIENT_PATH;

inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

class ClientTest : public e2e::DaemonTest {
protected:
    explicit ClientTest(std::vector<std::string> daemon_args = {})
    {
        EXPECT_TRUE(start({.args = std::move(daemon_args)}));
    }

    cv_testing::EnvironmentChanges env() const
    {
        return {{"CORVANE_HOST", fmt::format("http://127.0.0.1:{}", port_)},
                {"CV_API_KEY", std::nullopt},
                {"HOME", home_.path().string()}};
    }

    cv_testing::Finished corvane(const std::vector<std::string>& args) const
    {
        return cv_testing::run_to_exit(client_path, args, env());
    }

    // A command run by the shell, for pipes and folders: `{corvane}` stands for the client.
    cv_testing::Finished shell(const std::string& command) const
    {
        return cv_testing::run_to_exit(
            "/bin/sh", {"-c", fmt::format(fmt::runtime(command), fmt::arg("corvane", quoted(client_path.string())))},
            env());
    }

    // A command that must succeed; its standard output.
    std::string ok(const std::vector<std::string>& args) const
    {
        auto done = corvane(args);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(done.err, "");
        return done.out;
    }

    cv_common::json::Value library() const
    {
        auto parsed = cv_common::json::parse(ok({"ls", "--json"}));
        EXPECT_TRUE(parsed) << parsed.error().text();
        return parsed ? *parsed : cv_common::json::Value{};
    }
};

}  // namespace client_e2e
