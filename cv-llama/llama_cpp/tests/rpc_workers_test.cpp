/*
 * Tests probe_rpc_worker against a loopback listener whose reply to the greeting is scripted. A
 * correct greeting must pass, and each failure must be named with its cause. chain flattens an
 * error and its causes into one string, so whole chains can be compared.
 */
#include "rpc/workers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The error's messages from the outside in, joined with " / ".
std::string chain(const cv_common::Error& error)
{
    // Walks the cause links until one has no cause, so a one-level error yields just its own
    // message.
    std::string text = error.message();
    for (const auto* cause = error.cause(); cause != nullptr; cause = cause->cause()) text += " / " + cause->message();
    return text;
}

// A loopback listener that answers the first connection's greeting with
// `answer` (no bytes: it hangs up; nothing: it never accepts, so the
// connection waits unanswered).
class FakeWorker {
public:
    // Binding to port 0 lets the system pick a free port. With no answer no thread is started, but
    // the listener still exists, so a connection can be made while nothing ever reads or replies.
    explicit FakeWorker(std::optional<std::vector<unsigned char>> answer)
        : acceptor_(io_, {ip::make_address_v4("127.0.0.1"), 0})
    {
        if (!answer) return;
        server_ = std::thread([this, answer = std::move(*answer)] {
            ip::tcp::socket peer = acceptor_.accept();
            // Reads exactly 33 bytes, so the probe's greeting must be at least that long before
            // anything is answered.
            std::array<unsigned char, 33> greeting{};
            boost::asio::read(peer, boost::asio::buffer(greeting));
            // An empty answer returns here, so the socket closes right after the greeting is read.
            if (answer.empty()) return;
            boost::asio::write(peer, boost::asio::buffer(answer));
            boost::system::error_code ignored;
            // This second read blocks until the probe closes its end, keeping the connection open
            // while the probe checks the answer; its error is expected and ignored.
            boost::asio::read(peer, boost::asio::buffer(greeting), ignored);  // until the prober leaves
        });
    }
    ~FakeWorker()
    {
        // Waits for the server thread, which ends only after it has accepted and the peer has
        // left.
        if (server_.joinable()) server_.join();
    }

    RpcWorker worker() const { return {"127.0.0.1", acceptor_.local_endpoint().port()}; }

private:
    boost::asio::io_context io_;
    ip::tcp::acceptor acceptor_;
    std::thread server_;
};

// Builds an 8-byte size header followed by 28 bytes whose first two hold the major and minor
// version, with the rest zero. A header size other than 28, such as 12, makes the reply not a
// greeting.
std::vector<unsigned char> greeting_answer(std::uint64_t size, unsigned char major, unsigned char minor)
{
    std::vector<unsigned char> bytes(sizeof(size) + 28);
    std::memcpy(bytes.data(), &size, sizeof(size));
    bytes[sizeof(size)] = major;
    bytes[sizeof(size) + 1] = minor;
    return bytes;
}

TEST(RpcWorkers, ProbeAcceptsOnlyAWorkerThatGreetsInTime)
{
    struct Case {
        std::optional<std::vector<unsigned char>> answer;
        std::string error;  // empty: the probe passes
    };
    // Each case gets a 300 ms deadline, so the listener that never accepts fails on time rather
    // than hanging.
    const Case cases[] = {
        {greeting_answer(28, 6, 0), ""},
        {std::nullopt, "does not answer as ggml-rpc-server / no answer within the time limit"},
        {std::vector<unsigned char>{}, "does not answer as ggml-rpc-server / the worker closed the connection"},
        {greeting_answer(12, 6, 0), "does not answer as ggml-rpc-server / the answer is not an RPC greeting"},
        {greeting_answer(28, 5, 2),
         "does not answer as ggml-rpc-server / the worker speaks RPC protocol 5.2, this build speaks 6.0"},
    };
    for (const auto& [answer, error] : cases) {
        FakeWorker fake(answer);
        const auto worker = fake.worker();
        const auto probed = probe_rpc_worker(worker, std::chrono::steady_clock::now() + 300ms);
        if (error.empty()) {
            EXPECT_TRUE(probed) << chain(probed.error());
        } else {
            ASSERT_FALSE(probed) << error;
            EXPECT_EQ(chain(probed.error()), "RPC worker " + worker.endpoint() + " " + error);
        }
    }
}

TEST(RpcWorkers, ProbeNamesAWorkerThatRefuses)
{
    // The port comes from an acceptor closed at the end of the inner block, so nothing listens on
    // it when the probe connects.
    RpcWorker closed{"127.0.0.1", 0};
    {
        boost::asio::io_context io;
        ip::tcp::acceptor acceptor(io, {ip::make_address_v4("127.0.0.1"), 0});
        closed.port = acceptor.local_endpoint().port();
    }
    const auto probed = probe_rpc_worker(closed, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message(), "cannot connect to RPC worker " + closed.endpoint());
    ASSERT_NE(probed.error().cause(), nullptr);
    // The cause carries the operating system's error text below the message naming the worker.
    EXPECT_NE(probed.error().cause()->message().find("os error"), std::string::npos);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
