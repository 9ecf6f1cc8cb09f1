/*
 * A ModelPool for tests that gives one shared runtime to every lookup and keeps a single
 * ModelSource record, built from the engine config. Status queries and runtime info are passed to
 * that runtime. The served record can be replaced or renamed. Details, load and unload fail with
 * "not used", and forget does nothing.
 */
#pragma once

#include "cv_config/engine_config.hpp"
#include "cv_llama/model_pool.hpp"

#include <memory>
#include <utility>

namespace cv_api::testing {

// One runtime that answers every request, whatever it names, as the daemon
// does with CV_LLAMA_LOAD_ON_DEMAND=0.
class SingleModelPool final : public cv_llama::ModelPool {
public:
    // default_model_id fills both the id and the name of served_; only rename changes the name
    // afterwards.
    SingleModelPool(std::shared_ptr<cv_llama::LlamaRuntime> runtime, const cv_config::EngineConfig& config)
        : runtime_(std::move(runtime)), served_{config.default_model_id, config.default_model_id, config.model_path}
    {
    }

    // Returns false because lookups ignore the model a request names: loaded_runtime and runtime
    // below return runtime_ whatever they are given.
    bool by_name() const override { return false; }
    cv_llama::ModelSource served_default() const override { return served_; }
    void set_served_default(cv_llama::ModelSource model) override { served_ = std::move(model); }
    cv_llama::RuntimeInfo served_info() const override { return runtime_->info(); }
    std::size_t generations_waiting() const override { return runtime_->generations_waiting(); }
    std::size_t sequences_busy() const override { return runtime_->sequences_busy(); }
    std::size_t last_batch_size() const override { return runtime_->last_batch_size(); }
    std::shared_ptr<cv_llama::LlamaRuntime> loaded_runtime(const std::optional<cv_llama::ModelSource>&) override
    {
        return runtime_;
    }
    boost::asio::awaitable<cv_common::Result<std::shared_ptr<cv_llama::LlamaRuntime>>> runtime(
        std::optional<cv_llama::ModelSource>) override
    {
        co_return runtime_;
    }
    cv_common::Result<cv_llama::ModelDetails> details(const std::string&) const override
    {
        return cv_common::fail("not used");
    }
    cv_common::Status check_chat_template(const std::string&) const override { return {}; }
    // Always exactly one entry, taken from served_, so it follows set_served_default and rename.
    // The runtime itself never changes.
    std::vector<cv_llama::LoadedModel> loaded() const override { return {{.id = served_.id, .name = served_.name}}; }
    boost::asio::awaitable<cv_common::Result<cv_llama::LoadedModel>> load(cv_llama::ModelSource) override
    {
        co_return cv_common::fail("not used");
    }
    boost::asio::awaitable<cv_common::Result<cv_llama::LoadedModel>> unload(std::string) override
    {
        co_return cv_common::fail("not used");
    }
    void forget(const std::string&) override {}
    void rename(const std::string& id, const std::string& name) override
    {
        // A rename takes effect only for the served id; any other id is ignored.
        if (served_.id == id) served_.name = name;
    }

private:
    std::shared_ptr<cv_llama::LlamaRuntime> runtime_;
    cv_llama::ModelSource served_;
};

}  // namespace cv_api::testing
