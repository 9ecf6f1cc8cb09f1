#pragma once

#include "cv_testing/test_model.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace cv_llama::llama_cpp::test_support {

// Generated models, made once per test process in a folder of their own.
class TestModels {
public:
    static const std::filesystem::path& path(cv_testing::TestModelType type)
    {
        static TestModels models;
        return type == cv_testing::TestModelType::f16 ? models.f16_ : models.q8_0_;
    }

private:
    TestModels()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-llama-models-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        f16_ = make(cv_testing::TestModelType::f16, "tiny.gguf");
        q8_0_ = make(cv_testing::TestModelType::q8_0, "tiny-q8_0.gguf");
    }
    ~TestModels() { std::filesystem::remove_all(folder_); }

    std::filesystem::path make(cv_testing::TestModelType type, const char* name) const
    {
        cv_testing::TestModelOptions options;
        options.type = type;
        options.output = folder_ / name;
        const auto status = cv_testing::write_test_model(options);
        if (!status) throw std::runtime_error(status.error().message());
        return options.output;
    }

    std::filesystem::path folder_, f16_, q8_0_;
};

}  // namespace cv_llama::llama_cpp::test_support
