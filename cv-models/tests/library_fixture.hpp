#pragma once

#include "cv_common/files.hpp"
#include "cv_models/registry.hpp"
#include "cv_testing/gguf_bytes.hpp"
#include "cv_testing/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cv_models::testing {

// A fresh folder holding a models folder (not created) and room for source files.
class LibraryTest : public ::testing::Test {
protected:
    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path models_dir() const { return root() / "models"; }

    // A file under the root; by default one that the library takes for a model.
    std::filesystem::path write_file(const std::filesystem::path& relative,
                                     const std::string& content = cv_testing::gguf_bytes()) const
    {
        const auto path = root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string read_text(const std::filesystem::path& path) const { return cv_common::read_file(path).value_or(""); }

    // The models folder's file names, sorted, without the lock file that
    // stays once any change was made.
    std::vector<std::string> library_files() const
    {
        std::vector<std::string> names;
        if (!std::filesystem::exists(models_dir())) return names;
        for (const auto& entry : std::filesystem::directory_iterator(models_dir())) {
            if (entry.path().filename() != "models.json.lock") names.push_back(entry.path().filename().string());
        }
        std::ranges::sort(names);
        return names;
    }

private:
    cv_testing::TemporaryDir root_;
};

}  // namespace cv_models::testing
