#pragma once

#include "scripted_runtime.hpp"
#include "test_server.hpp"

#include "cv_testing/process.hpp"
#include "http/api_error_body.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace cv_api::testing {

// The compact envelope an error answer carries.
inline std::string error_json(std::string_view message, std::string_view type, std::string_view code)
{
    return cv_api::ApiErrorBody::make(std::string(message), type, code).to_json();
}

// Every endpoint on a loopback port, over a scripted runtime and a model
// library in a fresh folder; event streams keep alive every 10 ms unless the
// timeouts say otherwise.
class ScriptedServer {
public:
    explicit ScriptedServer(Script script, cv_config::EngineConfig config = {},
                            ServerTimeouts timeouts = {.event_keep_alive = std::chrono::milliseconds(10)})
        : runtime_(std::make_shared<ScriptedRuntime>(std::move(script)))
    {
        ApiState state;
        state.models = std::make_shared<SingleModelPool>(runtime_, config);
        state.config = std::make_shared<const cv_config::EngineConfig>(std::move(config));
        state.registry = std::make_shared<cv_models::ModelRegistry>(models_dir());
        state.blocking_pool = pool_.get_executor();
        server_.emplace(app(std::move(state)), timeouts);
    }

    std::uint16_t port() const { return server_->port(); }
    ScriptedRuntime& runtime() { return *runtime_; }
    std::filesystem::path models_dir() const { return folder_.path() / "models"; }

private:
    boost::asio::thread_pool pool_{2};
    cv_testing::TemporaryDir folder_;
    std::shared_ptr<ScriptedRuntime> runtime_;
    std::optional<TestServer> server_;
};

}  // namespace cv_api::testing
