/*
 * Fixtures that run the API server on loopback for tests. state_with wraps a SilentRuntime in a
 * SingleModelPool and builds an ApiState from it. Requests then reach a runtime that reports fixed
 * info but cannot complete, stream or embed. TestServer binds a listener, spawns the serve
 * coroutine on the first of its I/O threads and then starts them. Tests connect through port().
 */
#pragma once

#include "app.hpp"
#include "cv_api/io_threads.hpp"
#include "cv_api/server.hpp"
#include "single_model_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <vector>

namespace cv_api::testing {

// A runtime that describes itself and answers nothing: the frame's tests
// never generate.
class SilentRuntime final : public cv_llama::LlamaRuntime {
public:
    // Every test that reads served_info sees these fixed values.
    cv_llama::RuntimeInfo info() const override { return {"llama.cpp", "local-gguf", "/models/a.gguf", "cpu", true}; }
    std::size_t generations_waiting() const override { return 0; }
    boost::asio::awaitable<cv_common::Result<cv_llama::Answer>> complete(cv_llama::ChatCompletionRequest,
                                                                         cv_llama::GenerationObserver) override
    {
        co_return cv_common::fail("not used");
    }
    boost::asio::awaitable<std::unique_ptr<cv_llama::PieceStream>> stream(cv_llama::ChatCompletionRequest,
                                                                          cv_llama::GenerationObserver) override
    {
        // Gives a null stream rather than a failure, so a caller has nothing to read.
        co_return nullptr;
    }
    boost::asio::awaitable<cv_common::Result<cv_llama::Embeddings>> embed(
        std::vector<cv_llama::EmbeddingInput>) override
    {
        co_return cv_common::fail("not used");
    }
};

inline ApiState state_with(cv_config::EngineConfig config, boost::asio::thread_pool& pool,
                           cv_config::ApiSettings settings = {})
{
    // The pool reads config here before the next line moves it into ApiState, so these two steps
    // must stay in this order.
    auto models = std::make_shared<SingleModelPool>(std::make_shared<SilentRuntime>(), config);
    return ApiState::make(std::move(models), std::move(config), std::move(settings), pool.get_executor());
}

// The server on a loopback port chosen by the system, its connections dealt
// to two I/O threads, until destroyed.
class TestServer {
public:
    TestServer(std::shared_ptr<App> service, ServerTimeouts timeouts = {}) : io_(2)
    {
        // Port 0 lets the system pick a free port; it is read back on the next line, before the
        // listener is moved into the coroutine.
        boost::asio::ip::tcp::acceptor listener(io_.context(0), {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        port_ = listener.local_endpoint().port();
        // The parameters are taken by value so the coroutine frame owns the listener, the service
        // and the executors once the constructor has returned.
        auto serving = [](boost::asio::ip::tcp::acceptor listener, std::shared_ptr<App> service,
                          std::vector<boost::asio::any_io_executor> executors,
                          ServerTimeouts timeouts) -> boost::asio::awaitable<void> {
            co_await serve(std::move(listener), std::move(service), std::move(executors), timeouts);
        };
        boost::asio::co_spawn(io_.context(0),
                              serving(std::move(listener), std::move(service), io_.executors(), timeouts),
                              boost::asio::detached);
        // The threads start only after the serve coroutine is queued on context 0.
        io_.start();
    }

    std::uint16_t port() const { return port_; }

private:
    cv_api::IoThreads io_;
    std::uint16_t port_ = 0;
};

}  // namespace cv_api::testing
