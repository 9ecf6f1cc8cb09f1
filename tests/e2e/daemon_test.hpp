#pragma once

// What the end-to-end suites share: a fixture that runs the real
// corvane-daemon with HOME in a temporary folder, and the small JSON helpers
// their requests and answers need.
#include "cv_common/json_value.hpp"
#include "cv_testing/daemon.hpp"
#include "cv_testing/http_client.hpp"
#include "cv_testing/poll.hpp"
#include "cv_testing/process.hpp"
#include "cv_testing/sanitizers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// The value of `key` in a JSON object (the first, if repeated), or a null
// value, so that reads into answers can chain without checking each step.
inline const cv_common::json::Value& member(const cv_common::json::Value& object, std::string_view key)
{
    static const cv_common::json::Value missing;
    for (const auto& m : object.members) {
        if (m.key == key) return m.value;
    }
    return missing;
}

inline cv_testing::HttpRequest json_post(std::string target, std::string body = "{}")
{
    return {.method = "POST",
            .target = std::move(target),
            .headers = {{"content-type", "application/json"}},
            .body = std::move(body)};
}

// What a daemon holds of the machine.
struct Footprint {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t resident_bytes = 0;
};

inline Footprint footprint_of(pid_t pid)
{
    Footprint held;
    std::size_t pages = 0;
    std::ifstream(fmt::format("/proc/{}/statm", pid)) >> pages >> held.resident_bytes;
    held.resident_bytes *= static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) held.threads = std::stoul(line.substr(8));
    }
    std::error_code error;
    for (std::filesystem::directory_iterator fd(fmt::format("/proc/{}/fd", pid), error), end; !error && fd != end;
         fd.increment(error))
        ++held.descriptors;
    return held;
}

// How DaemonTest starts the daemon: always on `--port 0`, then `--model`
// with the fixture's model_ unless `with_model` is false (the library's
// default then serves, as for a user who names no model), then `args`.
struct Launch {
    std::vector<std::string> args = {};
    cv_testing::EnvironmentChanges env = {};
    cv_testing::Console console = cv_testing::Console::file;
    bool with_model = true;
};

// The real daemon in a HOME of its own that holds the tiny test model. A test
// starts it as it needs, and may start it again (the earlier one is killed
// first, so a restart finds what a crash would leave).
class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() : model_(cv_testing::tiny_model(home_.path())) {}

    // Starts the daemon and does not wait for it: for starts meant to fail.
    cv_testing::Daemon& launch(const Launch& how = {})
    {
        std::vector<std::string> args = {"--port", "0"};
        if (how.with_model) args.insert(args.end(), {"--model", model_.string()});
        args.insert(args.end(), how.args.begin(), how.args.end());
        port_ = 0;
        daemon_.reset();
        return daemon_.emplace(home_, args, how.env, how.console);
    }

    // Waits until the daemon launched last listens; port_ is then its port.
    [[nodiscard]] ::testing::AssertionResult listening()
    {
        if (daemon_->wait_until_listening()) {
            port_ = daemon_->port();
            return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure() << "the daemon does not listen";
        if (const auto status = daemon_->exit_status()) failure << "; it ended with status " << *status;
        return failure << "\n" << daemon_->err();
    }

    [[nodiscard]] ::testing::AssertionResult start(const Launch& how = {})
    {
        launch(how);
        return listening();
    }

    cv_testing::HttpResponse send(const cv_testing::HttpRequest& request) const
    {
        return cv_testing::http_request(port_, request);
    }

    Footprint footprint() const { return footprint_of(daemon_->pid()); }

    // Waits until the daemon holds no more threads and descriptors than at
    // `baseline`, and no more than `slack_bytes` of memory beyond it (unless
    // the sanitizer's allocator keeps what was freed).
    [[nodiscard]] ::testing::AssertionResult back_to(const Footprint& baseline, std::size_t slack_bytes) const
    {
        Footprint now;
        const bool back = cv_testing::poll_until([&] {
            now = footprint();
            return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors &&
                   (cv_testing::address_sanitizer || now.resident_bytes <= baseline.resident_bytes + slack_bytes);
        });
        if (back) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << fmt::format(
                   "threads {} (baseline {}), descriptors {} ({}), resident MiB {} ({})", now.threads, baseline.threads,
                   now.descriptors, baseline.descriptors, now.resident_bytes >> 20, baseline.resident_bytes >> 20);
    }

    // How often `text` stands in the log files of this HOME's daemons.
    std::size_t log_count(std::string_view text) const
    {
        const std::string log = home_.log_text();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }

    // Waits until `text` stands there `count` times: for an event that
    // happens again, where wait_for_log would see the first one.
    bool wait_for_log_count(std::string_view text, std::size_t count) const
    {
        return cv_testing::poll_until([&] { return log_count(text) >= count; });
    }

    cv_testing::DaemonHome home_;
    std::filesystem::path model_;
    std::optional<cv_testing::Daemon> daemon_;
    std::uint16_t port_ = 0;
};

}  // namespace e2e
