// The real corvane-daemon binary with part of the model on llama.cpp's own
// ggml-rpc-server, started here on loopback: the same answers as without
// the worker, a start that fails in bounded time when no worker answers, and
// a lost worker that fails its generation and is taken back once it returns.
#include "daemon_test.hpp"

#include "cv_testing/poll.hpp"
#include "cv_testing/test_model.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace json = cv_common::json;
namespace ip = boost::asio::ip;
using cv_testing::HttpRequest;
using e2e::member;

bool accepts_connections(std::uint16_t port)
{
    boost::asio::io_context io;
    ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({ip::make_address_v4("127.0.0.1"), port}, error);
    return !error;
}

// ggml-rpc-server on a loopback port with one thread, killed when this goes away.
class RpcWorker {
public:
    RpcWorker() : port_(cv_testing::free_loopback_port()) { start(); }
    ~RpcWorker() { kill(); }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    void start()
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_ = cv_testing::spawn(GGML_RPC_SERVER_PATH, {"-H", "127.0.0.1", "-p", std::to_string(port_), "-t", "1"}, {},
                                 actions);
        posix_spawn_file_actions_destroy(&actions);
        // A connection that says nothing is let go at once, so waiting this
        // way leaves the worker free for the daemon.
        cv_testing::poll_until([&] { return accepts_connections(port_); });
    }

    void kill()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

HttpRequest chat(std::string_view extra)
{
    return e2e::json_post("/v1/chat/completions",
                          R"({"model":"m","messages":[{"role":"user","content":"Say hello"}],"temperature":0)" +
                              std::string(extra) + "}");
}

class RpcWorkers : public e2e::DaemonTest {
protected:
    RpcWorkers()
    {
        // Q8_0 on purpose: quantized models take ggml's AMX-prone CPU path on
        // this side and the worker's own kernels on the other.
        model_ = home_.path() / "tiny-q8_0.gguf";
        cv_testing::TestModelOptions options;
        options.type = cv_testing::TestModelType::q8_0;
        options.output = model_;
        if (auto written = cv_testing::write_test_model(options); !written) ADD_FAILURE() << written.error().message();
    }

    // The whole answer of a greedy chat of `tokens` tokens.
    std::string answer(int tokens)
    {
        const auto response = send(chat(R"(,"max_tokens":)" + std::to_string(tokens)));
        EXPECT_EQ(response.status, 200u) << response.body;
        const auto parsed = json::parse(response.body);
        if (!parsed) return "<not JSON: " + response.body + ">";
        const auto& choices = member(*parsed, "choices").items;
        return choices.size() == 1 ? member(member(choices[0], "message"), "content").text : "<no single choice>";
    }

    std::string backend()
    {
        const auto status = json::parse(send({.target = "/v1/status"}).body);
        return status ? member(member(*status, "runtime"), "backend").text : "<no status>";
    }
};

TEST_F(RpcWorkers, AModelSplitWithAWorkerAnswersAsTheLocalModelDoes)
{
    ASSERT_TRUE(start());
    EXPECT_EQ(backend(), "cpu");
    const std::string local = answer(24);
    ASSERT_FALSE(local.empty());

    RpcWorker worker;
    // The second of the tiny model's two layers and the output go to the
    // worker; the first layer stays on the local CPU.
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_RPC", worker.endpoint()}, {"CV_LLAMA_GPU_LAYERS", "2"}}}));
    EXPECT_EQ(backend(), "cpu+rpc");
    EXPECT_EQ(answer(24), local);
    EXPECT_EQ(answer(24), local);  // and again, on the same connection to the worker
}

TEST_F(RpcWorkers, AStartWithoutItsWorkersFailsInBoundedTime)
{
    const std::uint16_t closed_port = cv_testing::free_loopback_port();
    // Accepts connections into its backlog and never answers: a worker busy
    // with another client, or a port held by something else.
    boost::asio::io_context io;
    ip::tcp::acceptor silent(io, {ip::make_address_v4("127.0.0.1"), 0});
    const std::string silent_endpoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    const std::string closed_endpoint = "127.0.0.1:" + std::to_string(closed_port);

    struct Case {
        std::string value;
        std::string report_start;
        std::string cause;
    };
    const std::string load_failure = "Error: failed to load GGUF model: " + model_.string() + "\n\nCaused by:\n";
    const Case cases[] = {
        {closed_endpoint, load_failure, "cannot connect to RPC worker " + closed_endpoint},
        {silent_endpoint, load_failure, "RPC worker " + silent_endpoint + " does not answer as ggml-rpc-server"},
        {"127.0.0.1", "Error: invalid CV_LLAMA_RPC value '127.0.0.1'\n\nCaused by:\n", "'127.0.0.1' is not host:port"},
    };
    for (const auto& [value, report_start, cause] : cases) {
        auto& daemon = launch({.env = {{"CV_LLAMA_RPC", value}}});
        EXPECT_EQ(daemon.wait_for_exit(), 1) << value;
        EXPECT_TRUE(daemon.err().starts_with(report_start)) << daemon.err();
        EXPECT_NE(daemon.err().find(cause), std::string::npos) << daemon.err();
    }
}

TEST_F(RpcWorkers, AWorkerLostMidGenerationFailsThatGenerationAndTheNextRequestTriesAgain)
{
    RpcWorker worker;
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_RPC", worker.endpoint()}}}));
    const std::string before = answer(8);
    cv_testing::EventStream stream(port_, chat(R"(,"max_tokens":2000,"stream":true)"));
    ASSERT_EQ(stream.head().status, 200u);
    std::optional<std::string> event;
    while ((event = stream.next()) && event->find(R"("content":")") == std::string::npos) {
    }
    ASSERT_TRUE(event) << "the stream ended before any text";

    worker.kill();
    std::string rest;
    for (const auto& later : stream.rest()) rest += later + "\n";
    EXPECT_NE(rest.find(R"("code":"runtime_error")"), std::string::npos) << rest;
    EXPECT_NE(rest.find("RPC worker " + worker.endpoint() + " was lost"), std::string::npos) << rest;
    EXPECT_EQ(cv_testing::http_request(port_, {.target = "/health"}).status, 200u);

    // While the worker is down, each request tries it again and fails at once.
    const auto next = cv_testing::http_request(port_, chat(R"(,"max_tokens":4)"));
    EXPECT_EQ(next.status, 500u);
    EXPECT_NE(next.body.find("cannot connect to RPC worker " + worker.endpoint()), std::string::npos) << next.body;

    // Back on its port, the worker takes its share of the model again.
    worker.start();
    EXPECT_EQ(answer(8), before);
    EXPECT_EQ(backend(), "cpu+rpc");
}

}  // namespace
