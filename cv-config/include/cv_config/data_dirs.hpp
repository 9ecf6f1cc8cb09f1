#pragma once

#include "cv_common/error.hpp"

#include <filesystem>

// The per-user folders, laid out as on macOS on every platform. Every call
// resolves its path afresh from the environment.
namespace cv_config {

// HOME when set and not empty, else the user database's home directory.
cv_common::Result<std::filesystem::path> home_dir();
// <home>/Library/Application Support/Corvane
cv_common::Result<std::filesystem::path> app_support_dir();
// <home>/Library/Logs/Corvane
cv_common::Result<std::filesystem::path> logs_dir();
// <app support>/models
cv_common::Result<std::filesystem::path> models_dir();
// Creates the app-support, models, cache and logs folders, in that order.
cv_common::Status ensure_dirs();

}  // namespace cv_config
