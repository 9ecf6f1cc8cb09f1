#pragma once

#include "cv_testing/test_model.hpp"

#include <llama.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace cv_llama::llama_cpp::test_support {

// Generated models, each made once per test process, on first use, in a
// folder of their own.
class TestModels {
public:
    static const std::filesystem::path& path(cv_testing::TestModelType type)
    {
        return instance().model(type, cv_testing::TestModelChat::none);
    }

    // The F16 model, loaded once per test process, for the tests that drive a
    // context of their own.
    static std::shared_ptr<llama_model> loaded_f16()
    {
        static const std::shared_ptr<llama_model> model(
            llama_model_load_from_file(path(cv_testing::TestModelType::f16).c_str(), llama_model_default_params()),
            llama_model_free);
        return model;
    }

    // An F16 model with a chat family's template and vocabulary.
    static const std::filesystem::path& chat_path(cv_testing::TestModelChat chat)
    {
        return instance().model(cv_testing::TestModelType::f16, chat);
    }

private:
    TestModels()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-llama-models-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    ~TestModels() { std::filesystem::remove_all(folder_); }

    static TestModels& instance()
    {
        static TestModels models;
        return models;
    }

    const std::filesystem::path& model(cv_testing::TestModelType type, cv_testing::TestModelChat chat)
    {
        std::lock_guard lock(mutex_);
        const auto key = std::pair(type, chat);
        if (const auto found = made_.find(key); found != made_.end()) return found->second;
        cv_testing::TestModelOptions options;
        options.type = type;
        options.chat = chat;
        options.output = folder_ / ("model-" + std::to_string(made_.size()) + ".gguf");
        const auto status = cv_testing::write_test_model(options);
        if (!status) throw std::runtime_error(status.error().message());
        return made_.emplace(key, options.output).first->second;
    }

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::pair<cv_testing::TestModelType, cv_testing::TestModelChat>, std::filesystem::path> made_;
};

}  // namespace cv_llama::llama_cpp::test_support
