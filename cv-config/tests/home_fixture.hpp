#pragma once

#include "cv_testing/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace cv_config::testing {

// Points HOME at a fresh temporary folder for the length of a test.
class TemporaryHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv("HOME")) saved_home_ = old;
        setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override { setenv("HOME", saved_home_.c_str(), 1); }

    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path config_file() const { return home() / "Library/Application Support/Corvane/config.json"; }

private:
    cv_testing::TemporaryDir home_;
    std::string saved_home_;
};

}  // namespace cv_config::testing
