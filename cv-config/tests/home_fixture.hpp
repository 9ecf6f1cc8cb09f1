#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace cv_config::testing {

// Points HOME at a fresh temporary folder for the length of a test.
class TemporaryHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-home-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        if (const char* old = std::getenv("HOME")) saved_home_ = old;
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override
    {
        setenv("HOME", saved_home_.c_str(), 1);
        std::filesystem::remove_all(home_);
    }

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config_file() const { return home_ / "Library/Application Support/Corvane/config.json"; }

private:
    std::filesystem::path home_;
    std::string saved_home_;
};

}  // namespace cv_config::testing
