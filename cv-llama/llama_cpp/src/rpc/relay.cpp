/*
 * Forwards bytes between one llama.cpp RPC client connection and one worker. An acceptor thread
 * takes connections on a loopback listener and starts a relay thread for each. Each relay thread
 * polls the client, the worker and a shared stop pipe, and buffers each direction in an Outbox.
 * RequestReader and AnswerReader track which answers the client still waits for. When the worker
 * side fails, the shared lost_ flag is set and the client's awaited and later answers are made
 * here with filler bytes. Ended threads record their numbers in ended_ so the acceptor or the
 * destructor can join them, and recover waits on that record.
 */
#include "rpc/relay.hpp"

#include "cv_common/log.hpp"
#include "rpc/protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::FileDescriptor;
using rpc_protocol::AnswerReader;
using rpc_protocol::filler;
using rpc_protocol::RequestReader;
using rpc_socket::Clock;

// Bound on connecting to the worker each time a client connection opens; past it the worker is
// marked lost.
constexpr auto worker_connect_limit = std::chrono::seconds(5);
// Size of the single read buffer a relay thread uses for both directions; each recv takes at most
// this many bytes.
constexpr std::size_t chunk_size = 64 * 1024;

void append(std::vector<unsigned char>& to, const unsigned char* bytes, std::size_t size)
{
    to.insert(to.end(), bytes, bytes + size);
}

// Bytes waiting for a socket to take them.
class Outbox {
public:
    // Bytes before sent_ have gone out already, so the box counts as empty once every stored byte
    // is sent, even while the vector still holds them.
    bool empty() const { return sent_ == bytes_.size(); }
    void add(const unsigned char* bytes, std::size_t size)
    {
        // The buffer is dropped only when fully sent, so a partly sent buffer keeps its sent
        // prefix and grows; e.g. 10 bytes with 4 sent, plus 5 added, gives 15 stored and 4 sent.
        compact();
        append(bytes_, bytes, size);
    }
    void add(const std::vector<unsigned char>& bytes) { add(bytes.data(), bytes.size()); }
    void clear()
    {
        bytes_.clear();
        sent_ = 0;
    }
    // Sends what the socket takes now.
    cv_common::Status flush(int fd)
    {
        // send_some reports 0 when the socket takes nothing now, which leaves sent_ unchanged;
        // only a real send error is returned.
        auto sent = rpc_socket::send_some(fd, std::span(bytes_).subspan(sent_));
        if (!sent) return std::unexpected(sent.error());
        sent_ += *sent;
        return {};
    }

private:
    void compact()
    {
        if (sent_ == bytes_.size()) clear();
    }

    std::vector<unsigned char> bytes_;
    std::size_t sent_ = 0;
};

}  // namespace

cv_common::Result<std::unique_ptr<RpcRelay>> RpcRelay::start(RpcWorker worker)
{
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    if (!listener) return cv_common::fail(cv_common::os_error(errno));
    rpc_socket::prepare(listener.get());
    // Zero-initialised, so sin_port is 0 and bind lets the system choose a free port; getsockname
    // below writes the chosen port back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return cv_common::fail(cv_common::os_error(errno));
    }
    int stop[2];
    if (::pipe(stop) != 0) return cv_common::fail(cv_common::os_error(errno));
    FileDescriptor stop_read(stop[0]);
    FileDescriptor stop_write(stop[1]);
    ::fcntl(stop_read.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(stop_write.get(), F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<RpcRelay>(new RpcRelay(std::move(worker), std::move(listener), ntohs(address.sin_port),
                                                  std::move(stop_read), std::move(stop_write)));
}

RpcRelay::RpcRelay(RpcWorker worker, FileDescriptor listener, std::uint16_t port, FileDescriptor stop_read,
                   FileDescriptor stop_write)
    : worker_(std::move(worker)),
      listener_(std::move(listener)),
      port_(port),
      stop_read_(std::move(stop_read)),
      stop_write_(std::move(stop_write)),
      acceptor_([this] { accept_connections(); })
{
}

RpcRelay::~RpcRelay()
{
    // Closing the write end wakes the acceptor and every relay thread through stop_read_; the
    // acceptor is joined first, so no thread is added to connections_ after this point.
    stop_write_.reset();
    acceptor_.join();
    // No connection is added any more; each takes the lock as it ends, so
    // they are joined without it.
    std::map<std::uint64_t, std::thread> connections;
    {
        const std::lock_guard lock(connections_mutex_);
        connections.swap(connections_);
    }
    for (auto& [number, connection] : connections) connection.join();
}

std::string RpcRelay::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

// Runs on acceptor_ until the stop pipe signals or poll fails with anything other than EINTR.
void RpcRelay::accept_connections()
{
    for (;;) {
        pollfd watched[2] = {{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the stop pipe, including the hang-up after the write end closes, ends the
        // loop before more connections are accepted.
        if (watched[0].revents != 0) return;
        FileDescriptor client(::accept(listener_.get(), nullptr, nullptr));
        // A failed accept is skipped and the loop polls again.
        if (!client) continue;
        rpc_socket::prepare(client.get());
        // Reaps threads that ended since the last accept; it runs before connections_mutex_ is
        // taken here because join_ended takes that mutex itself.
        join_ended();
        const std::lock_guard lock(connections_mutex_);
        const std::uint64_t number = next_connection_++;
        // The thread's last act, under the mutex, records its number in ended_ and wakes recover.
        // It stays in connections_ until it is joined, so connections_.size() minus ended_.size()
        // counts live connections.
        connections_.emplace(number, std::thread([this, number, client = std::move(client)]() mutable {
                                 relay(std::move(client));
                                 const std::lock_guard closing(connections_mutex_);
                                 ended_.push_back(number);
                                 connection_closed_.notify_all();
                             }));
    }
}

void RpcRelay::join_ended()
{
    std::vector<std::thread> ended;
    {
        const std::lock_guard lock(connections_mutex_);
        // extract removes the entry and hands over its thread; the joins happen after the mutex is
        // released, since an ending thread still needs the mutex for its final step.
        for (const std::uint64_t number : ended_) ended.push_back(std::move(connections_.extract(number).mapped()));
        ended_.clear();
    }
    for (auto& connection : ended) connection.join();
}

cv_common::Status RpcRelay::recover(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(connections_mutex_);
    // Live connections are those in connections_ but not in ended_; e.g. 3 entries with 2 ended
    // keeps waiting until the third ends or the deadline passes. The predicate is rechecked on
    // each notify from an ending thread.
    if (!connection_closed_.wait_until(lock, deadline, [this] { return connections_.size() == ended_.size(); })) {
        return cv_common::fail("RPC worker " + worker_.endpoint() +
                               " was lost and llama.cpp still holds connections to it");
    }
    // exchange clears the flag and logs only if it was set, so recovering a worker that was never
    // lost logs nothing.
    if (lost_.exchange(false)) {
        cv_common::log::emit(cv_common::log::Level::info, "cv_llama", "RPC worker back",
                             {cv_common::log::display("worker", worker_.endpoint())});
    }
    return {};
}

void RpcRelay::mark_lost(const cv_common::Error& reason)
{
    // Only the caller that flips lost_ from false to true logs, so several relay threads losing
    // the same worker log once.
    if (lost_.exchange(true)) return;
    namespace log = cv_common::log;
    log::emit(log::Level::error, "cv_llama", "RPC worker lost",
              {log::display("worker", worker_.endpoint()), log::display("reason", reason.message())});
}

void RpcRelay::relay(FileDescriptor client)
{
    // A connection opened while the worker is lost gets no worker socket, and every request it
    // sends is answered with filler.
    FileDescriptor worker;
    if (!lost()) {
        auto connected = rpc_socket::connect_to(worker_, Clock::now() + worker_connect_limit);
        if (connected) {
            worker = std::move(*connected);
        } else {
            mark_lost(connected.error());
        }
    }
    // requests splits the client's byte stream into complete requests; answers counts complete
    // answers in the worker's stream so awaited can be trimmed.
    RequestReader requests;
    AnswerReader answers;
    std::deque<RequestReader::Complete> awaited;  // answers the client waits for, oldest first
    Outbox to_worker;
    Outbox to_client;
    std::vector<unsigned char> chunk(chunk_size);

    // From here on the client's questions are answered here.
    const auto lose = [&](const cv_common::Error& reason) {
        mark_lost(reason);
        worker.reset();
        to_worker.clear();
        if (!awaited.empty()) {
            to_client.add(answers.finish(awaited.front()));
            awaited.pop_front();
        }
        for (const auto& request : awaited) to_client.add(filler(request.command, request.answer_size));
        awaited.clear();
    };

    for (;;) {
        // Each side is read only when what it sent before has gone on.
        const short client_events =
            static_cast<short>((to_worker.empty() ? POLLIN : 0) | (to_client.empty() ? 0 : POLLOUT));
        const short worker_events =
            static_cast<short>((to_client.empty() ? POLLIN : 0) | (to_worker.empty() ? 0 : POLLOUT));
        // With no worker the third entry has fd -1, which poll ignores and reports with no events.
        pollfd watched[3] = {{stop_read_.get(), POLLIN, 0},
                             {client.get(), client_events, 0},
                             {worker ? worker.get() : -1, worker_events, 0}};
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[0].revents != 0) return;

        const short client_ready = watched[1].revents;
        if (client_ready & POLLIN) {
            const auto received = ::recv(client.get(), chunk.data(), chunk.size(), 0);
            // A closed client or a hard receive error ends this connection; both sockets close as
            // their FileDescriptors go out of scope.
            if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
            if (received > 0) {
                const auto size = static_cast<std::size_t>(received);
                // Called for each request these bytes complete: with a worker the request waits
                // for the worker's answer, and without one a filler answer is queued at once.
                requests.read(chunk.data(), size, [&](const RequestReader::Complete& request) {
                    if (worker) {
                        awaited.push_back(request);
                    } else {
                        to_client.add(filler(request.command, request.answer_size));
                    }
                });
                // The client's bytes go to the worker as received, not rebuilt from the parsed
                // requests.
                if (worker) to_worker.add(chunk.data(), size);
            }
        } else if (client_ready & (POLLERR | POLLHUP | POLLNVAL)) {
            return;
        }
        if ((client_ready & POLLOUT) && !to_client.empty()) {
            if (!to_client.flush(client.get())) return;
        }

        // Without a worker nothing else is serviced; the loop goes on until the client or the stop
        // pipe ends it.
        if (!worker) continue;
        const short worker_ready = watched[2].revents;
        if (worker_ready & POLLIN) {
            const auto received = ::recv(worker.get(), chunk.data(), chunk.size(), 0);
            if (received == 0) {
                lose(cv_common::Error("the worker closed the connection"));
                continue;
            }
            if (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                lose(cv_common::os_error(errno));
                continue;
            }
            if (received > 0) {
                const auto size = static_cast<std::size_t>(received);
                // Worker bytes pass to the client unchanged; answers.read reports how many answers
                // these bytes completed, and that many of the oldest requests stop being awaited.
                to_client.add(chunk.data(), size);
                for (std::size_t done = answers.read(chunk.data(), size); done > 0 && !awaited.empty(); --done) {
                    awaited.pop_front();
                }
            }
        } else if (worker_ready & (POLLERR | POLLHUP | POLLNVAL)) {
            lose(cv_common::Error("the connection to the worker broke"));
            continue;
        }
        if ((worker_ready & POLLOUT) && !to_worker.empty()) {
            // A failed send loses the worker, and the loop goes on serving the client without it.
            if (auto sent = to_worker.flush(worker.get()); !sent) lose(sent.error());
        }
    }
}

cv_common::Status check_workers(const RpcRelays& relays)
{
    for (const auto& relay : relays) {
        if (relay->lost()) return cv_common::fail("RPC worker " + relay->worker().endpoint() + " was lost");
    }
    return {};
}

}  // namespace cv_llama::llama_cpp
