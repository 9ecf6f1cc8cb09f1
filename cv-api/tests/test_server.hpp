#pragma once

#include "cv_api/app.hpp"
#include "cv_api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace cv_api::testing {

// A runtime that describes itself and answers nothing: the frame's tests
// never generate.
class SilentRuntime final : public cv_llama::LlamaRuntime {
public:
    cv_llama::RuntimeInfo info() const override
    {
        return {"llama.cpp", "local-gguf", "/models/a.gguf", "cpu", true};
    }
    boost::asio::awaitable<cv_common::Result<std::string>> complete(cv_llama::ChatCompletionRequest) override
    {
        co_return cv_common::fail("not used");
    }
    boost::asio::awaitable<std::unique_ptr<cv_llama::PieceStream>> stream(cv_llama::ChatCompletionRequest) override
    {
        co_return nullptr;
    }
};

inline ApiState state_with(cv_config::EngineConfig config, boost::asio::thread_pool& pool)
{
    return ApiState::make(std::make_shared<SilentRuntime>(), std::move(config), pool.get_executor());
}

// The server on a loopback port chosen by the system, run by two threads
// until destroyed.
class TestServer {
public:
    TestServer(std::shared_ptr<App> service, ServerTimeouts timeouts = {})
    {
        boost::asio::ip::tcp::acceptor listener(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        port_ = listener.local_endpoint().port();
        auto serving = [](boost::asio::ip::tcp::acceptor listener, std::shared_ptr<App> service,
                          ServerTimeouts timeouts) -> boost::asio::awaitable<void> {
            co_await serve(std::move(listener), std::move(service), timeouts);
        };
        boost::asio::co_spawn(io_, serving(std::move(listener), std::move(service), timeouts), boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestServer()
    {
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    std::uint16_t port() const { return port_; }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace cv_api::testing
