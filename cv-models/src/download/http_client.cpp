/*
 * Drives every HTTP GET of one client on a single background thread through libcurl's multi
 * interface. Callers on other threads only append to queues under the loop's mutex (new transfers,
 * aborts, timed work) and then wake the loop. Each round, the loop thread drains those queues,
 * starts or ends transfers, runs due work, ends stalled transfers, lets libcurl perform, and polls
 * until the nearest deadline. The active map, and so each Transfer, is touched only by that
 * thread. A transfer leaves it through finish, which removes it before calling on_done, so any
 * later end for the same id is ignored.
 */
#include "download/http_client.hpp"

#include "download/http_transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cv_models {

using cv_common::fail;

namespace {

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Whole seconds print as seconds, anything else as milliseconds: 60000 gives "60 s", 1500 gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

using Clock = Transfer::Clock;

}  // namespace

struct HttpClient::Loop {
    // The thread starts in the body, after limits and multi are initialised, so run never reads
    // them unset.
    Loop(const TransferLimits& limits, MultiHandle multi) : limits(limits), multi(std::move(multi))
    {
        thread = std::thread([this] { run(); });
    }

    // Setting stopping under the mutex and waking both waits gets the thread out of either one.
    // The handles still active are detached only after join, while no other thread uses multi.
    // Their on_done handlers are not called. Because multi is declared before active, the
    // transfers are destroyed before curl_multi_cleanup runs.
    ~Loop()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        thread.join();
        for (auto& [id, transfer] : active) curl_multi_remove_handle(multi.get(), transfer->easy());
    }

    // The flag lets the fallback wait see a wake that came before it began, and curl_multi_wakeup
    // breaks a running curl_multi_poll. The flag is set and the lock released before notifying.
    void wake()
    {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        woken_without_curl.notify_one();
        curl_multi_wakeup(multi.get());
    }

    void run()
    {
        // Each round swaps the queues out under the lock and works on them without it, so get,
        // abort and call_after never wait for libcurl or a handler.
        for (;;) {
            std::vector<std::pair<TransferId, std::unique_ptr<Transfer>>> started;
            std::vector<std::pair<TransferId, cv_common::Error>> aborted;
            std::vector<std::function<void()>> due;
            const auto now = Clock::now();
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                woken = false;
                started.swap(incoming);
                aborted.swap(aborts);
                // timers is ordered by due time, so only its front needs checking; work due at the
                // same time runs in the order it was added.
                while (!timers.empty() && timers.begin()->first <= now) {
                    due.push_back(std::move(timers.begin()->second));
                    timers.erase(timers.begin());
                }
            }
            for (auto& [id, transfer] : started) {
                auto* added = transfer.get();
                active.emplace(id, std::move(transfer));
                // When start_hop already returns an end, the transfer finishes at once, and finish
                // is told not to remove its handle from the multi handle.
                if (auto end = added->start_hop(multi.get())) finish(id, std::move(*end), false);
            }
            // Aborts are handled after the starts of the same round, so aborting a transfer queued
            // in that round still finds it; an id already gone is ignored by finish.
            for (auto& [id, reason] : aborted) finish(id, TransferEnd{.status = std::unexpected(std::move(reason))});
            // Runs without the mutex held, so the work may itself call get, abort or call_after.
            for (auto& work : due) work();
            // The clock is read again, so the time spent starting transfers and running work
            // counts toward the stall limit.
            end_stalled(Clock::now());

            int running = 0;
            if (const CURLMcode performed = curl_multi_perform(multi.get(), &running); performed != CURLM_OK) {
                fail_all(performed);
            } else {
                end_finished_hops();
            }
            const int timeout_ms = poll_timeout_ms();
            if (const CURLMcode polled = curl_multi_poll(multi.get(), nullptr, 0, timeout_ms, nullptr);
                polled != CURLM_OK) {
                fail_all(polled);
                // Without a working poll, the wait for news is here.
                std::unique_lock lock(mutex);
                // woken is cleared at the top of each round, so a wake that arrived since then
                // ends this wait at once.
                woken_without_curl.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                            [this] { return woken || stopping; });
            }
        }
    }

    // Moves each transfer whose hop libcurl has finished on, to its next hop
    // or its end.
    void end_finished_hops()
    {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto found = std::ranges::find_if(
                active, [&](const auto& entry) { return entry.second->easy() == message->easy_handle; });
            // A done message whose handle matches no active transfer is skipped.
            if (found == active.end()) continue;
            const TransferId id = found->first;
            Transfer& transfer = *found->second;
            const CURLcode code = message->data.result;
            // The handle leaves the multi handle before hop_finished, which is given the multi
            // handle to start a next hop; an end it returns therefore finishes without a second
            // removal.
            curl_multi_remove_handle(multi.get(), transfer.easy());
            if (auto end = transfer.hop_finished(multi.get(), code)) finish(id, std::move(*end), false);
        }
    }

    // libcurl's loop itself failed: no transfer can be trusted to go on, and
    // none is left waiting for an end that would never come.
    void fail_all(CURLMcode code)
    {
        // Ids are collected first because finish erases from active, which would break iteration
        // over it.
        std::vector<TransferId> ids;
        for (const auto& [id, transfer] : active) ids.push_back(id);
        for (TransferId id : ids) {
            finish(id, TransferEnd{.status = fail(fmt::format("libcurl failed: {}", curl_multi_strerror(code)))});
        }
    }

    // Ends every transfer that has gone without a byte for the stall limit.
    void end_stalled(Clock::time_point now)
    {
        // With a stall limit of 60000 ms and the last byte received at time t, the transfer ends
        // in the first round at or after t + 60 s, marked transient so the caller may retry.
        std::vector<TransferId> stalled;
        for (const auto& [id, transfer] : active) {
            if (now - transfer->last_activity() >= limits.stall_limit) stalled.push_back(id);
        }
        for (TransferId id : stalled) {
            finish(id, TransferEnd{.status = fail(fmt::format("the transfer stalled: no data for {}",
                                                              duration_text(limits.stall_limit))),
                                   .transient = true});
        }
    }

    int poll_timeout_ms()
    {
        // Waits at most one second, less when a stall deadline or the earliest timer comes sooner;
        // a passed deadline gives 0. Last activity 59.2 s ago with a 60 s limit leaves 800 ms.
        auto wait = std::chrono::milliseconds(1000);
        const auto now = Clock::now();
        for (const auto& [id, transfer] : active) {
            // Rounding up wakes the loop at or after the deadline, rather than just before it,
            // which would cost another round.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(transfer->last_activity() + limits.stall_limit - now);
            wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
        }
        // The lock is needed for timers only; active belongs to this thread.
        std::lock_guard lock(mutex);
        if (!timers.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - now);
            wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
        }
        return static_cast<int>(wait.count());
    }

    // Takes the transfer off the loop and reports its end.
    void finish(TransferId id, TransferEnd end, bool in_multi = true)
    {
        const auto found = active.find(id);
        if (found == active.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        active.erase(found);
        if (in_multi) curl_multi_remove_handle(multi.get(), transfer->easy());
        // on_done runs after the transfer has left active, so a handler aborting its own id finds
        // nothing to end; the Transfer is destroyed when finish returns.
        transfer->handlers().on_done(std::move(end));
    }

    TransferLimits limits;
    MultiHandle multi;
    std::mutex mutex;
    // Wakes the loop when libcurl's poll has failed.
    std::condition_variable woken_without_curl;
    bool woken = false;  // guarded by mutex
    bool stopping = false;
    // Ids start at 1, so 0 never names a transfer.
    TransferId next_id = 1;
    std::vector<std::pair<TransferId, std::unique_ptr<Transfer>>> incoming;
    std::vector<std::pair<TransferId, cv_common::Error>> aborts;
    std::multimap<Clock::time_point, std::function<void()>> timers;
    // Touched by the transfer thread only.
    std::map<TransferId, std::unique_ptr<Transfer>> active;
    std::thread thread;
};

cv_common::Result<std::unique_ptr<HttpClient>> HttpClient::start(TransferLimits limits)
{
    // Once per process, as libcurl asks; its outcome holds for every client.
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) {
        return fail(fmt::format("libcurl could not be initialised: {}", curl_easy_strerror(initialized)));
    }
    MultiHandle multi(curl_multi_init());
    if (!multi) return fail("libcurl could not create its transfer loop");
    // The Loop starts its thread in its constructor, so transfers can run as soon as start
    // returns.
    return std::unique_ptr<HttpClient>(new HttpClient(limits, std::make_unique<Loop>(limits, std::move(multi))));
}

HttpClient::HttpClient(TransferLimits limits, std::unique_ptr<Loop> loop) : limits_(limits), loop_(std::move(loop)) {}

HttpClient::~HttpClient() = default;

HttpClient::TransferId HttpClient::get(std::string url, std::optional<RangeRequest> range, ResponseHandlers handlers)
{
    auto transfer = std::make_unique<Transfer>(std::move(url), std::move(range), std::move(handlers), limits_);
    TransferId id = 0;
    {
        std::lock_guard lock(loop_->mutex);
        // The id is taken under the same lock as the queue, so ids are unique and transfers are
        // queued in id order.
        id = loop_->next_id++;
        loop_->incoming.emplace_back(id, std::move(transfer));
    }
    // wake takes the mutex itself, so it must run after the lock above is released; std::mutex is
    // not recursive.
    loop_->wake();
    return id;
}

void HttpClient::abort(TransferId id, cv_common::Error reason)
{
    {
        std::lock_guard lock(loop_->mutex);
        // An id that has already ended or never existed is ignored later by finish.
        loop_->aborts.emplace_back(id, std::move(reason));
    }
    loop_->wake();
}

void HttpClient::call_after(std::chrono::milliseconds delay, std::function<void()> work)
{
    {
        std::lock_guard lock(loop_->mutex);
        // The delay counts from this call. Waking makes the loop recompute its poll timeout, so a
        // short delay is not held up by a one-second wait.
        loop_->timers.emplace(Clock::now() + delay, std::move(work));
    }
    loop_->wake();
}

}  // namespace cv_models
