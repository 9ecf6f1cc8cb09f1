/*
 * Checks the folder layout under the fixture's home, that making the folders can be repeated, that
 * making them stops at the first folder that cannot be made, and that an empty HOME falls back to
 * the user database.
 */
#include "cv_config/data_dirs.hpp"
#include "home_fixture.hpp"

#include <fstream>

namespace cv_config {
namespace {

using DataDirs = testing::TemporaryHome;

TEST_F(DataDirs, FollowTheMacLayoutUnderHome)
{
    EXPECT_EQ(app_support_dir().value(), home() / "Library/Application Support/Corvane");
    EXPECT_EQ(models_dir().value(), home() / "Library/Application Support/Corvane/models");
    EXPECT_EQ(logs_dir().value(), home() / "Library/Logs/Corvane");
}

TEST_F(DataDirs, EnsureDirsIsIdempotent)
{
    ASSERT_TRUE(ensure_dirs().has_value());
    // A second call that finds every folder in place still succeeds.
    ASSERT_TRUE(ensure_dirs().has_value());
    for (const char* dir : {"Library/Application Support/Corvane/models", "Library/Application Support/Corvane/cache",
                            "Library/Logs/Corvane"})
        EXPECT_TRUE(std::filesystem::is_directory(home() / dir)) << dir;
}

TEST_F(DataDirs, StopsAtTheLogsFolderWhenItsParentIsAFile)
{
    std::filesystem::create_directories(home() / "Library");
    std::ofstream(home() / "Library/Logs") << "x";
    const auto status = ensure_dirs();
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().message().find("(os error "), std::string::npos);
    // The cache folder exists because ensure_dirs runs its steps in order and keeps what it made
    // before the logs step failed.
    EXPECT_TRUE(std::filesystem::is_directory(home() / "Library/Application Support/Corvane/cache"));
}

TEST_F(DataDirs, EmptyHomeFallsBackToTheUserDatabase)
{
    setenv("HOME", "", 1);
    const auto dir = app_support_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->string().ends_with("/Library/Application Support/Corvane"));
    // The path must come from a real home, not be built at the root from the empty HOME.
    EXPECT_NE(dir->string(), "/Library/Application Support/Corvane");
}

}  // namespace
}  // namespace cv_config
