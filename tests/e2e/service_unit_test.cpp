// The systemd user unit as `cmake --install` puts it in place, with the daemon
// installed beside it: it restarts a crash within the limits the README
// gives, and leaves a failure the daemon reports to the user, since the next
// start would fail the same way.
#include "cv_common/text.hpp"
#include "cv_common/version.hpp"
#include "cv_testing/daemon.hpp"
#include "cv_testing/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each setting of a unit file by section and name, every value given in
// order: systemd adds up list settings given more than once.
using UnitSettings = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

UnitSettings unit_settings(const fs::path& unit)
{
    std::ifstream in(unit);
    UnitSettings settings;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        if (line.starts_with('[')) {
            section = line.substr(1, line.find(']') - 1);
        } else if (const auto equals = line.find('='); equals != std::string::npos) {
            settings[section][std::string(cv_common::trim_unicode_whitespace(line.substr(0, equals)))].push_back(
                std::string(cv_common::trim_unicode_whitespace(line.substr(equals + 1))));
        }
    }
    return settings;
}

std::vector<std::string> words(const std::vector<std::string>& values)
{
    std::vector<std::string> all;
    for (const auto& value : values) {
        std::istringstream in(value);
        for (std::string word; in >> word;) all.push_back(word);
    }
    return all;
}

class ServiceUnit : public ::testing::Test {
protected:
    // Installs the project into a prefix of its own, as the README's
    // `cmake --install build --prefix "$HOME/.local"` does.
    ServiceUnit()
    {
        const auto installed = cv_testing::run_to_exit(
            CMAKE_COMMAND, {"--install", PROJECT_BINARY_DIR, "--prefix", prefix_.path().string()});
        EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
        settings_ = unit_settings(unit_);
    }

    // The last value of a setting, as systemd reads a single one.
    std::string value(const std::string& section, const std::string& name) const
    {
        const auto in_section = settings_.find(section);
        if (in_section == settings_.end()) return "<no [" + section + "]>";
        const auto values = in_section->second.find(name);
        return values == in_section->second.end() ? "<no " + name + ">" : values->second.back();
    }

    cv_testing::TemporaryDir prefix_;
    fs::path unit_ = prefix_.path() / UNIT_INSTALL_PATH;
    UnitSettings settings_;
};

// Restart=on-failure restarts after a signal, a core dump or a timeout, and
// after any exit status but 0 and those RestartPreventExitStatus names: the
// daemon's own failure statuses, so a crash alone is restarted.
TEST_F(ServiceUnit, RestartsACrashFiveSecondsLaterAtMostFiveTimesInTwoMinutes)
{
    EXPECT_EQ(value("Service", "Restart"), "on-failure");
    EXPECT_EQ(words(settings_["Service"]["RestartPreventExitStatus"]), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(value("Service", "RestartSec"), "5");
    EXPECT_EQ(value("Unit", "StartLimitIntervalSec"), "120");
    EXPECT_EQ(value("Unit", "StartLimitBurst"), "5");
}

// The daemon the unit starts is the one installed with it, and it ends with
// the statuses the unit does not restart when it reports a failure: 1 for a
// start that failed, 2 for a usage error.
TEST_F(ServiceUnit, StartsTheInstalledDaemonWhoseReportedFailuresItDoesNotRestart)
{
    const std::vector<std::string> command = words({value("Service", "ExecStart")});
    ASSERT_FALSE(command.empty());
    const fs::path daemon = command.front();
    EXPECT_EQ(daemon, prefix_.path() / INSTALL_BINDIR / "corvane-daemon");
    const auto version = cv_testing::run_to_exit(daemon, {"--version"});
    EXPECT_EQ(version.out, "corvane-daemon " + std::string(cv_common::version) + "\n") << version.err;

    // Its command line and environment as the unit gives them, for a user
    // with no model yet; on a port of its own, to leave the usual one alone.
    cv_testing::DaemonHome home;
    cv_testing::EnvironmentChanges environment = {{"HOME", home.path().string()}, {"CV_API_KEY", std::nullopt}};
    for (const auto& assignment : words(settings_["Service"]["Environment"])) {
        const auto equals = assignment.find('=');
        environment[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
    const auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args(command.begin() + 1, command.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return cv_testing::run_to_exit(daemon, args, environment);
    };
    const auto no_model = run({"--port", "0"});
    EXPECT_EQ(no_model.status, 1) << no_model.err;
    const auto usage_error = run({"--no-such-option"});
    EXPECT_EQ(usage_error.status, 2) << usage_error.err;
}

// systemd's own reading of the unit, where the machine has it: nothing it
// would ignore or refuse. (Its user manager wants a login session, which a
// test run may not have, so the unit is read as a system one; lines about
// other units on the machine are theirs.)
TEST_F(ServiceUnit, SystemdFindsNothingWrongInIt)
{
    if (std::string_view(SYSTEMD_ANALYZE).empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    const auto verified = cv_testing::run_to_exit(SYSTEMD_ANALYZE, {"verify", unit_.string()});
    std::istringstream lines(verified.out + verified.err);
    std::string complaints;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(unit_.filename().string()) != std::string::npos) complaints += line + "\n";
    }
    EXPECT_EQ(complaints, "");
}

}  // namespace
