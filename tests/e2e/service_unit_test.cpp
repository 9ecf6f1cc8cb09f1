// The systemd unit against the real daemon's exit statuses: a failure the
// daemon reports is not restarted every few seconds, a crash is.
#include "cv_testing/daemon.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// The [Service] settings of the unit (the last value of each name).
std::map<std::string, std::string> service_settings(const std::filesystem::path& unit)
{
    std::ifstream in(unit);
    std::map<std::string, std::string> settings;
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.starts_with('[')) section = line;
        const auto equals = line.find('=');
        if (section == "[Service]" && !line.starts_with('#') && equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return settings;
}

// systemd's rule (systemd.service(5), Restart=): whether a unit with these
// settings is started again after the process ended with `status`, or was
// killed by `signal`.
bool restarts(const std::map<std::string, std::string>& settings, int status, int signal)
{
    const std::string restart = settings.contains("Restart") ? settings.at("Restart") : "no";
    std::set<std::string> prevented;
    std::istringstream words(settings.contains("RestartPreventExitStatus") ? settings.at("RestartPreventExitStatus")
                                                                           : "");
    for (std::string word; words >> word;) prevented.insert(word);
    if (signal != 0) {
        if (prevented.contains(signal == SIGSEGV ? "SIGSEGV" : signal == SIGABRT ? "SIGABRT" : "SIGKILL")) return false;
        return restart == "always" || restart == "on-failure" || restart == "on-abnormal" || restart == "on-abort";
    }
    if (prevented.contains(std::to_string(status))) return false;
    return restart == "always" || (restart == "on-failure" && status != 0) || (restart == "on-success" && status == 0);
}

TEST(ServiceUnit, DoesNotRestartAReportedFailureButRestartsACrash)
{
    const auto settings = service_settings(CORVANE_SERVICE_UNIT);
    ASSERT_FALSE(settings.empty());

    // A user with no model yet: the daemon says so and ends.
    cv_testing::DaemonHome home;
    cv_testing::Daemon without_model(home, {"--port", "0"});
    const int no_model = without_model.wait_for_exit();
    EXPECT_EQ(no_model, 1) << without_model.err();
    EXPECT_FALSE(restarts(settings, no_model, 0));

    cv_testing::Daemon usage_error(home, {"--no-such-option"});
    const int usage = usage_error.wait_for_exit();
    EXPECT_EQ(usage, 2);
    EXPECT_FALSE(restarts(settings, usage, 0));

    for (int signal : {SIGSEGV, SIGABRT, SIGKILL}) EXPECT_TRUE(restarts(settings, 0, signal)) << signal;
}

}  // namespace
