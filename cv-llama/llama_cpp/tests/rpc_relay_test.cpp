#include "rpc/protocol.hpp"
#include "rpc/relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

void put_size(Bytes& bytes, std::uint64_t size)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(&size);
    bytes.insert(bytes.end(), raw, raw + sizeof(size));
}

Bytes request(unsigned char command, Bytes payload)
{
    Bytes bytes{command};
    put_size(bytes, payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes answer(Bytes payload)
{
    Bytes bytes;
    put_size(bytes, payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes read_bytes(ip::tcp::socket& socket, std::size_t size)
{
    Bytes bytes(size);
    boost::asio::read(socket, boost::asio::buffer(bytes));
    return bytes;
}

std::uint64_t size_at(const Bytes& bytes, std::size_t at)
{
    std::uint64_t size = 0;
    std::memcpy(&size, bytes.data() + at, sizeof(size));
    return size;
}

TEST(RpcRelay, PassesTrafficThroughAnswersForALostWorkerAndTakesItBack)
{
    using namespace rpc_protocol;
    boost::asio::io_context io;
    ip::tcp::acceptor worker_listener(io, {ip::make_address_v4("127.0.0.1"), 0});
    const RpcWorker worker{"127.0.0.1", worker_listener.local_endpoint().port()};
    auto started = RpcRelay::start(worker);
    ASSERT_TRUE(started) << started.error().message();
    RpcRelays relays;
    relays.push_back(std::move(*started));
    RpcRelay& relay = *relays.front();
    ASSERT_TRUE(relay.endpoint().starts_with("127.0.0.1:"));
    const ip::tcp::endpoint relay_endpoint{
        ip::make_address_v4("127.0.0.1"),
        static_cast<std::uint16_t>(std::stoi(relay.endpoint().substr(relay.endpoint().find(':') + 1)))};

    ip::tcp::socket client(io);
    client.connect(relay_endpoint);
    ip::tcp::socket upstream = worker_listener.accept();

    // Pipelined, as llama.cpp sends them: a greeting with transport
    // capabilities, an alignment query, a tensor read of 16 bytes (the size
    // ends its request) and a buffer release, which gets no answer.
    Bytes tensor_read(40, 7);
    const std::uint64_t wanted = 16;
    std::memcpy(tensor_read.data() + tensor_read.size() - sizeof(wanted), &wanted, sizeof(wanted));
    Bytes sent;
    for (const auto& part : {request(hello, Bytes(hello_request_size, 0xab)), request(get_alignment, Bytes(4, 0)),
                             request(get_tensor, tensor_read), request(free_buffer, Bytes(8, 1))}) {
        sent.insert(sent.end(), part.begin(), part.end());
    }
    boost::asio::write(client, boost::asio::buffer(sent));

    // The worker sees the same bytes, except that the capabilities are zero.
    Bytes expected = sent;
    std::fill_n(expected.begin() + 9, hello_request_size, 0);
    EXPECT_EQ(read_bytes(upstream, sent.size()), expected);

    // It answers the greeting and the alignment, starts the tensor and dies.
    Bytes greeting(hello_answer_size, 0);
    greeting[0] = RPC_PROTO_MAJOR_VERSION;
    const std::uint64_t alignment = 64;
    Bytes aligned(sizeof(alignment));
    std::memcpy(aligned.data(), &alignment, sizeof(alignment));
    Bytes partial = answer(greeting);
    for (const auto& part : {answer(aligned), answer(Bytes(wanted, 9))})
        partial.insert(partial.end(), part.begin(), part.end());
    partial.resize(partial.size() - 11);
    boost::asio::write(upstream, boost::asio::buffer(partial));
    upstream.close();

    // The client gets every answer it waits for, whole: the tensor's rest is filler.
    const Bytes received = read_bytes(client, 8 + hello_answer_size + 8 + 8 + 8 + wanted);
    EXPECT_EQ(Bytes(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(partial.size())), partial);
    EXPECT_EQ(size_at(received, 8 + hello_answer_size + 8), alignment);
    EXPECT_EQ(size_at(received, 8 + hello_answer_size + 16), wanted);
    EXPECT_TRUE(relay.lost());
    ASSERT_FALSE(check_workers(relays));
    EXPECT_EQ(check_workers(relays).error().message(), "RPC worker " + worker.endpoint() + " was lost");

    // Later questions are answered by the relay alone, with sizes the client accepts.
    Bytes later = request(device_count, {});
    const auto alignment_query = request(get_alignment, Bytes(4, 0));
    later.insert(later.end(), alignment_query.begin(), alignment_query.end());
    boost::asio::write(client, boost::asio::buffer(later));
    const Bytes filled = read_bytes(client, 8 + 4 + 8 + 8);
    EXPECT_EQ(size_at(filled, 0), 4u);
    EXPECT_EQ(size_at(filled, 12), 8u);
    EXPECT_EQ(size_at(filled, 20), 32u);  // a power of two, as every alignment must be

    // The worker is back, but the relay goes to it again only once the
    // connection that counts on the filler is closed.
    EXPECT_FALSE(relay.recover(std::chrono::steady_clock::now() + 50ms));
    EXPECT_TRUE(relay.lost());
    client.close();
    const auto recovered = relay.recover(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_FALSE(relay.lost());
    EXPECT_TRUE(check_workers(relays));

    ip::tcp::socket next(io);
    next.connect(relay_endpoint);
    ip::tcp::socket next_upstream = worker_listener.accept();
    const Bytes count = request(device_count, {});
    boost::asio::write(next, boost::asio::buffer(count));
    EXPECT_EQ(read_bytes(next_upstream, count.size()), count);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
