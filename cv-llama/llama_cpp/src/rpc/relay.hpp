#pragma once

#include "cv_common/error.hpp"
#include "rpc/socket.hpp"
#include "rpc/workers.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv_llama::llama_cpp {

// Stands between llama.cpp's RPC client and one worker, on a loopback port of
// its own. llama.cpp ends the whole process when a worker's connection
// breaks; through the relay, a broken connection marks the worker lost, and
// every answer the client still waits for, or asks for later, is filled in
// with bytes of the expected size. llama.cpp then carries on with meaningless
// numbers, which the runtime throws away once it sees the worker lost. A lost
// worker stays lost until `recover`: whatever it held went with it.
class RpcRelay {
public:
    // Listens on 127.0.0.1 at a free port; connects to the worker for each
    // connection llama.cpp opens.
    static cv_common::Result<std::unique_ptr<RpcRelay>> start(RpcWorker worker);
    // Stops listening and waits for its connections to end.
    ~RpcRelay();
    RpcRelay(const RpcRelay&) = delete;
    RpcRelay& operator=(const RpcRelay&) = delete;

    // Where llama.cpp connects instead of the worker.
    std::string endpoint() const;
    const RpcWorker& worker() const { return worker_; }
    bool lost() const { return lost_.load(); }
    // Lets a lost worker be used again by the connections llama.cpp opens from
    // now on. Those it opened before are answered here to their end, so they
    // must all be closed first, which freeing everything that used them does;
    // fails when some are still open at `deadline`.
    cv_common::Status recover(std::chrono::steady_clock::time_point deadline);

private:
    RpcRelay(RpcWorker worker, cv_common::FileDescriptor listener, std::uint16_t port,
             cv_common::FileDescriptor stop_read, cv_common::FileDescriptor stop_write);

    void accept_connections();
    // Joins the threads of the connections that have ended; each is done but
    // for its last steps, so this never waits on a live connection.
    void join_ended();
    // Runs one connection of llama.cpp's to its end, on its own thread.
    void relay(cv_common::FileDescriptor client);
    void mark_lost(const cv_common::Error& reason);

    RpcWorker worker_;
    cv_common::FileDescriptor listener_;
    std::uint16_t port_;
    // A pipe whose write end is closed to stop: its read end then wakes every loop.
    cv_common::FileDescriptor stop_read_;
    cv_common::FileDescriptor stop_write_;
    std::atomic<bool> lost_{false};
    std::mutex connections_mutex_;
    std::condition_variable connection_closed_;
    // By number, until joined; the ended ones are joined by the next accept.
    std::map<std::uint64_t, std::thread> connections_;  // guarded by connections_mutex_
    std::vector<std::uint64_t> ended_;                  // guarded by connections_mutex_
    std::uint64_t next_connection_ = 0;                 // acceptor thread
    std::thread acceptor_;
};

// The relays of one model, listed in the order of the workers.
using RpcRelays = std::vector<std::unique_ptr<RpcRelay>>;

// Fails with "RPC worker H:P was lost" for the first lost worker.
cv_common::Status check_workers(const RpcRelays& relays);

}  // namespace cv_llama::llama_cpp
