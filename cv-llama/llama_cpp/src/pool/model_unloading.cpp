/*
 * Takes models out of the pool's entries_. retire, take_idle_victim and changed expect mutex_
 * held, while the public calls and unload_expired take it themselves. retire marks an entry out
 * and frees its runtime once no lease holds it. take_idle_victim evicts the least recently used
 * idle model and hands its runtime to the caller. changed wakes waiters and rearms the keep-alive
 * timer, whose expiry calls unload_expired. Runtimes are handed off to be freed on the blocking
 * executor or after the lock is released, not under mutex_.
 */
#include "cv_llama/llama_cpp/llama_cpp_model_pool.hpp"

#include "cv_common/log.hpp"
#include "pool/occasion.hpp"
#include "pool/pool_entry.hpp"

#include <boost/asio/post.hpp>

#include <fmt/format.h>

// Which models leave the pool, and when: made room for, asked, forgotten by
// the library, or idle past their keep-alive.
namespace cv_llama::llama_cpp {
namespace {

namespace log = cv_common::log;

}  // namespace

void LlamaCppModelPool::retire(Entries::iterator entry, std::string_view reason)
{
    log::emit(log::Level::info, "cv_llama", "model unloaded",
              {log::text("model", entry->first), log::display("reason", reason)});
    Entry& retired = *entry->second;
    retired.retired = true;
    // A leased runtime stays in the Entry, which lease holders keep alive; release frees it when
    // the last lease ends.
    if (retired.leases == 0) free_later(std::move(retired.runtime));
    // Erasing drops only the pool's reference; the retired flag tells run_load and release what to
    // do.
    entries_.erase(entry);
    changed();
}

void LlamaCppModelPool::free_later(std::shared_ptr<LlamaCppRuntime> runtime)
{
    // Freeing joins the model's generation thread: not on the caller's thread.
    if (runtime) boost::asio::post(blocking_, [runtime = std::move(runtime)]() mutable { runtime.reset(); });
}

std::shared_ptr<LlamaCppRuntime> LlamaCppModelPool::take_idle_victim(const std::string& sparing_id,
                                                                     std::string_view reason)
{
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = *it->second;
        // Entries still loading, leased models and the model being made room for are never chosen.
        if (!entry.runtime || entry.leases > 0 || it->first == sparing_id) continue;
        // Picks the least recently used; on a tie the first in map order stays.
        if (victim == entries_.end() || entry.last_used < victim->second->last_used) victim = it;
    }
    if (victim == entries_.end()) return nullptr;
    log::emit(log::Level::info, "cv_llama", "model unloaded",
              {log::text("model", victim->first), log::display("reason", reason)});
    // The caller gets the runtime and must drop it outside mutex_.
    auto runtime = std::move(victim->second->runtime);
    entries_.erase(victim);
    changed();
    return runtime;
}

void LlamaCppModelPool::changed()
{
    // Firing the old Occasion releases every current waiter; the fresh one is for later waiters.
    room_->happen();
    room_ = std::make_shared<Occasion>();
    std::optional<Clock::time_point> next;
    for (const auto& [id, entry] : entries_) {
        // The served default, leased models and models still loading never expire; without
        // keep_alive no timer is set.
        if (!settings_.keep_alive || !entry->runtime || entry->leases > 0 || id == served_default_.id) continue;
        const auto deadline = entry->last_used + *settings_.keep_alive;
        // Example: idle models last used at t and t+10 with a keep-alive of 60 s give t+60.
        next = std::min(next.value_or(deadline), deadline);
    }
    // Setting the expiry cancels the wait before.
    keep_alive_.expires_at(next.value_or(Clock::time_point::max()));
    if (!next) return;
    // The timer holds only a weak pointer, so a pending wait does not keep the pool alive. An
    // error means a later expires_at cancelled this wait.
    keep_alive_.async_wait([pool = weak_from_this()](boost::system::error_code error) {
        if (error) return;
        if (const auto owner = pool.lock()) owner->unload_expired();
    });
}

boost::asio::awaitable<cv_common::Result<LoadedModel>> LlamaCppModelPool::unload(std::string id)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || !found->second->runtime)
        co_return cv_common::fail(cv_common::Error("model not loaded: " + id).with_code(std::string(model_not_loaded)));
    // A leased model is refused rather than unloaded under its requests.
    if (found->second->leases > 0) {
        co_return cv_common::fail(
            cv_common::Error(fmt::format("model {} is busy with {} request{}", id, found->second->leases,
                                         found->second->leases == 1 ? "" : "s"))
                .with_code(std::string(model_busy)));
    }
    // Described before retiring, since retire moves the runtime out and describe reads it.
    LoadedModel described = describe(*found->second);
    retire(found, "asked");
    co_return described;
}

void LlamaCppModelPool::forget(const std::string& id)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    // forget retires an entry even while it loads; run_load then frees the result.
    if (found != entries_.end()) retire(found, "removed from the library");
}

void LlamaCppModelPool::rename(const std::string& id, const std::string& name)
{
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) found->second->source.name = name;
    // The default's name is updated too, so an entry later made from it carries the new name.
    if (served_default_.id == id) served_default_.name = name;
}

void LlamaCppModelPool::unload_expired()
{
    Runtimes expired;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
            const Entry& entry = *it->second;
            if (!entry.runtime || entry.leases > 0 || it->first == served_default_.id || !settings_.keep_alive ||
                entry.last_used + *settings_.keep_alive > now) {
                ++it;
                continue;
            }
            log::emit(log::Level::info, "cv_llama", "model unloaded",
                      {log::text("model", it->first), log::display("reason", "keep-alive ended")});
            expired.push_back(std::move(it->second->runtime));
            it = entries_.erase(it);
        }
        // Runs even when nothing expired, to rearm the timer for the next deadline.
        changed();
    }
    // Freeing joins each model's generation thread, outside the lock.
    expired.clear();
}

}  // namespace cv_llama::llama_cpp
