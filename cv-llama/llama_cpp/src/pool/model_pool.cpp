/*
 * Keeps loaded llama.cpp models keyed by id, loading each on demand on the blocking executor and
 * handing it out as a counted lease. A request goes through runtime(), which loops. Each pass
 * stats the file, then asks next_step under mutex_ for a leased runtime, a stored refusal, a load
 * to wait on, or a wait for room. run_load does the loading, evicting idle models for memory, and
 * records the result on the Entry and its LoadWait. Every change of leases or entries goes through
 * changed(), which wakes the waiters.
 */
#include "cv_llama/llama_cpp/llama_cpp_model_pool.hpp"

#include "cv_common/log.hpp"
#include "cv_llama/llama_cpp/file_stamp.hpp"
#include "load/memory_need.hpp"
#include "pool/occasion.hpp"
#include "pool/pool_entry.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace cv_llama::llama_cpp {
namespace {

namespace log = cv_common::log;

// "outer: cause: its cause", as an HTTP answer shows it in one message.
std::string chain_text(const cv_common::Error& error)
{
    // Example: "load failed" with cause "bad template" gives "load failed: bad template".
    std::string text = error.message();
    for (const cv_common::Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
        text += ": " + cause->message();
    return text;
}

// A failed load as requests see it: one message, the code model_load_failed.
cv_common::Error load_failure(const cv_common::Error& error)
{
    return cv_common::Error(chain_text(error)).with_code(std::string(model_load_failed));
}

bool template_refused(const cv_common::Error& error)
{
    // The whole cause chain is walked, so a template refusal wrapped in outer errors still counts.
    for (const cv_common::Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->code() == chat_template_failed) return true;
    }
    return false;
}

std::uint64_t file_bytes(const std::string& path)
{
    std::error_code error;
    const std::uint64_t bytes = std::filesystem::file_size(path, error);
    // A size that cannot be read counts as 0 instead of failing the caller.
    return error ? 0 : bytes;
}

}  // namespace

cv_common::Result<std::shared_ptr<LlamaCppModelPool>> LlamaCppModelPool::start(ModelSource served_default,
                                                                               cv_config::LlamaSettings settings,
                                                                               boost::asio::any_io_executor blocking)
{
    // The pool is built first so its blocking_ executor can be handed to the load.
    std::shared_ptr<LlamaCppModelPool> pool(new LlamaCppModelPool(served_default, settings, std::move(blocking)));
    if (!served_default.path) return cv_common::fail("no model to serve");
    const auto stamp = file_stamp(*served_default.path);
    auto runtime = LlamaCppRuntime::load(served_default.id, *served_default.path, settings, pool->blocking_);
    if (!runtime) {
        // The library and its other models still serve; this one is refused
        // to every request that names it.
        if (!settings.load_on_demand || !template_refused(runtime.error())) return std::unexpected(runtime.error());
        const cv_common::Error refusal = load_failure(runtime.error());
        log::emit(log::Level::error, "cv_llama", "served model refused",
                  {log::text("model", served_default.id), log::text("reason", refusal.message())});
        std::lock_guard lock(pool->mutex_);
        // The refusal keeps the file's stamp, so next_step answers with it until the file changes.
        pool->refused_.insert_or_assign(served_default.id, Refusal{refusal, stamp});
        return pool;
    }
    auto entry = std::make_shared<Entry>();
    entry->source = served_default;
    entry->runtime = std::move(*runtime);
    entry->stamp = stamp;
    entry->file_bytes = file_bytes(*served_default.path);
    std::lock_guard lock(pool->mutex_);
    // backend_ is kept so served_info can report it while the default model is not loaded.
    pool->backend_ = entry->runtime->info().backend;
    pool->entries_.emplace(served_default.id, std::move(entry));
    return pool;
}

LlamaCppModelPool::LlamaCppModelPool(ModelSource served_default, cv_config::LlamaSettings settings,
                                     boost::asio::any_io_executor blocking)
    : settings_(std::move(settings)),
      blocking_(std::move(blocking)),
      served_default_(std::move(served_default)),
      room_(std::make_shared<Occasion>()),
      keep_alive_(blocking_)
{
}

LlamaCppModelPool::~LlamaCppModelPool() = default;

ModelSource LlamaCppModelPool::served_default() const
{
    std::lock_guard lock(mutex_);
    return served_default_;
}

void LlamaCppModelPool::set_served_default(ModelSource model)
{
    std::lock_guard lock(mutex_);
    served_default_ = std::move(model);
    // changed() recomputes the keep-alive timer: the new default is exempt from expiry and the old
    // one becomes eligible.
    changed();
}

RuntimeInfo LlamaCppModelPool::served_info() const
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(served_default_.id);
    if (found != entries_.end() && found->second->runtime) return found->second->runtime->info();
    // Loaded again when next asked for.
    return RuntimeInfo{"llama.cpp", served_default_.id, served_default_.path, backend_, true};
}

std::size_t LlamaCppModelPool::sum_over_loaded(std::size_t (LlamaRuntime::*count)() const) const
{
    std::lock_guard lock(mutex_);
    std::size_t sum = 0;
    for (const auto& [id, entry] : entries_) {
        // Models still loading have no runtime and add nothing to the sum.
        if (entry->runtime) sum += ((*entry->runtime).*count)();
    }
    return sum;
}

std::size_t LlamaCppModelPool::generations_waiting() const
{
    return sum_over_loaded(&LlamaRuntime::generations_waiting);
}
std::size_t LlamaCppModelPool::sequences_busy() const { return sum_over_loaded(&LlamaRuntime::sequences_busy); }
std::size_t LlamaCppModelPool::last_batch_size() const { return sum_over_loaded(&LlamaRuntime::last_batch_size); }

std::pair<ModelSource, std::optional<FileStamp>> LlamaCppModelPool::requested(
    const std::optional<ModelSource>& model) const
{
    ModelSource source;
    if (model) {
        source = *model;
    } else {
        std::lock_guard lock(mutex_);
        source = served_default_;
    }
    // One stat, outside the lock.
    auto stamp = file_stamp(source.path.value_or(""));
    return {std::move(source), std::move(stamp)};
}

std::shared_ptr<LlamaRuntime> LlamaCppModelPool::loaded_runtime(const std::optional<ModelSource>& model)
{
    const auto [source, stamp] = requested(model);
    std::lock_guard lock(mutex_);
    // current_entry may retire a stale entry, so it runs under the lock.
    const auto entry = current_entry(source, stamp);
    if (!entry || !entry->runtime) return nullptr;
    return lease(entry);
}

boost::asio::awaitable<cv_common::Result<std::shared_ptr<LlamaRuntime>>> LlamaCppModelPool::runtime(
    std::optional<ModelSource> model)
{
    // `self` keeps the pool alive across the suspensions below.
    const auto self = shared_from_this();
    // Each wake-up only means something changed; the next pass reads the state afresh, since a
    // finished load may already be evicted or its file changed.
    for (;;) {
        const auto [source, stamp] = requested(model);
        Step step;
        {
            std::lock_guard lock(mutex_);
            step = next_step(source, stamp);
        }
        if (step.runtime) co_return std::move(step.runtime);
        if (step.refusal) co_return std::unexpected(std::move(*step.refusal));
        if (step.load) {
            // A successful load is not returned here; the next pass takes the lease under the
            // lock.
            if (!co_await step.load->done.wait()) co_return cv_common::fail("model wait cancelled");
            std::lock_guard lock(mutex_);
            // failure is read under mutex_ because run_load sets it under that lock.
            if (step.load->failure) co_return std::unexpected(*step.load->failure);
        } else if (!co_await step.room->wait()) {
            co_return cv_common::fail("model wait cancelled");
        }
    }
}

std::shared_ptr<LlamaCppModelPool::Entry> LlamaCppModelPool::current_entry(const ModelSource& source,
                                                                           const std::optional<FileStamp>& stamp)
{
    const auto found = entries_.find(source.id);
    if (found == entries_.end()) return nullptr;
    const auto entry = found->second;
    // An entry still loading is returned as it is; its file is compared only once loaded.
    if (!entry->runtime) return entry;
    // A file that cannot be read now is served as loaded: its mapping stays
    // whole while the model holds it.
    const bool file_changed = entry->source.path != source.path || (stamp && *stamp != entry->stamp);
    if (!file_changed) return entry;
    // Retiring erases the entry; leases already given out keep the runtime until the last one
    // ends.
    retire(found, "its file changed");
    return nullptr;
}

LlamaCppModelPool::Step LlamaCppModelPool::next_step(const ModelSource& source, const std::optional<FileStamp>& stamp)
{
    if (const auto entry = current_entry(source, stamp)) {
        if (entry->runtime) return Step{.runtime = lease(entry)};
        return Step{.load = entry->load};
    }
    if (const auto refused = refused_.find(source.id); refused != refused_.end()) {
        // A refusal holds only while the stamp is equal, with two missing stamps counting as
        // equal. A changed file drops it and the model is tried again.
        if (refused->second.stamp == stamp) {
            return Step{.refusal = refused->second.error};
        }
        refused_.erase(refused);
    }
    Runtimes victims;
    // Entries still loading count toward max_models too.
    if (entries_.size() >= static_cast<std::size_t>(settings_.max_models)) {
        auto victim = take_idle_victim(source.id, "room for another model");
        // Every loaded model is busy: wait until one is not.
        if (!victim) return Step{.room = room_};
        // The evicted runtime travels into the posted job, so it is freed on the blocking
        // executor, not under the lock.
        victims.push_back(std::move(victim));
    }
    auto entry = std::make_shared<Entry>();
    entry->source = source;
    entry->load = std::make_shared<LoadWait>();
    // The entry goes in before the load starts, so concurrent requests for the same id find it and
    // wait on the same LoadWait instead of loading twice.
    entries_.emplace(source.id, entry);
    auto wait = entry->load;
    boost::asio::post(blocking_, [self = shared_from_this(), entry, wait, victims = std::move(victims)]() mutable {
        self->run_load(std::move(entry), std::move(wait), std::move(victims));
    });
    return Step{.load = std::move(wait)};
}

std::shared_ptr<LlamaRuntime> LlamaCppModelPool::lease(const std::shared_ptr<Entry>& entry)
{
    ++entry->leases;
    entry->touch();
    std::weak_ptr<LlamaCppModelPool> pool = weak_from_this();
    // The returned pointer does not own the runtime. The Entry keeps it while leases are held,
    // since retire and eviction skip leased runtimes. The deleter only hands the lease back, and
    // does nothing once the pool is gone.
    return std::shared_ptr<LlamaRuntime>(entry->runtime.get(), [pool, entry](LlamaRuntime*) {
        if (const auto owner = pool.lock()) owner->release(*entry);
    });
}

void LlamaCppModelPool::release(Entry& entry)
{
    std::lock_guard lock(mutex_);
    --entry.leases;
    entry.touch();
    if (entry.leases > 0) return;
    // A retired entry is already out of entries_, so its last lease is what frees it. Otherwise
    // changed() wakes room waiters and starts the keep-alive timer for the now idle model.
    if (entry.retired) free_later(std::move(entry.runtime));
    changed();
}

void LlamaCppModelPool::run_load(std::shared_ptr<Entry> entry, std::shared_ptr<LoadWait> wait, Runtimes victims)
{
    // Freeing the evicted runtimes first returns their memory before the new model loads.
    victims.clear();
    // The stamp is taken again because the file may have changed since the stat in requested().
    const auto stamp = file_stamp(entry->source.path.value_or(""));
    auto runtime = load_within_memory(entry->source, stamp);
    {
        std::lock_guard lock(mutex_);
        entry->load.reset();
        // retired is set when retire() ran on this entry during the load, e.g. through forget() or
        // a file change.
        if (runtime && entry->retired) {
            // Forgotten while it loaded: whoever waits asks again.
            free_later(std::move(*runtime));
        } else if (runtime) {
            entry->runtime = std::move(*runtime);
            entry->stamp = stamp;
            entry->file_bytes = file_bytes(entry->source.path.value_or(""));
            entry->touch();
            backend_ = entry->runtime->info().backend;
        } else {
            wait->failure = runtime.error();
            const auto found = entries_.find(entry->source.id);
            // Erased only if the map still holds this very entry; after a retire, a newer entry
            // for the same id may be there.
            if (found != entries_.end() && found->second == entry) entries_.erase(found);
        }
        changed();
    }
    // done fires after failure is set, so every waiter sees it.
    wait->done.happen();
}

cv_common::Result<std::shared_ptr<LlamaCppRuntime>> LlamaCppModelPool::load_within_memory(
    const ModelSource& source, const std::optional<FileStamp>& stamp)
{
    const std::string path = source.path.value_or("");
    auto failed = [&](const cv_common::Error& error) {
        log::emit(log::Level::error, "cv_llama", "model failed to load",
                  {log::text("model", source.id), log::text("error", chain_text(error))});
        cv_common::Error failure = load_failure(error);
        if (template_refused(error)) {
            std::lock_guard lock(mutex_);
            // Only template refusals are remembered; other failures, such as memory, are tried
            // again on the next request.
            refused_.insert_or_assign(source.id, Refusal{failure, stamp});
        }
        return std::unexpected(std::move(failure));
    };
    auto need = memory_need(path, settings_);
    if (!need) return failed(need.error());
    // Idle models are evicted one at a time, least recently used first, until memory_refusal has
    // no objection or nothing idle is left. Each victim is freed at the end of its pass, outside
    // the lock.
    while (auto refusal = memory_refusal(source.id, *need)) {
        std::shared_ptr<LlamaCppRuntime> victim;
        {
            std::lock_guard lock(mutex_);
            victim = take_idle_victim(source.id, "room in memory for another model");
        }
        if (!victim) {
            log::emit(log::Level::warn, "cv_llama", "model refused",
                      {log::text("model", source.id), log::text("reason", refusal->message())});
            return std::unexpected(std::move(*refusal));
        }
    }
    log::emit(log::Level::info, "cv_llama", "loading model", {log::text("model", source.id), log::text("path", path)});
    const auto began = Clock::now();
    auto runtime = LlamaCppRuntime::load(source.id, path, settings_, blocking_);
    if (!runtime) return failed(runtime.error());
    // Example: 3.456 s is logged as "3.46".
    const std::string seconds = fmt::format("{:.2f}", std::chrono::duration<double>(Clock::now() - began).count());
    log::emit(log::Level::info, "cv_llama", "model loaded",
              {log::text("model", source.id), log::display("seconds", std::string_view(seconds))});
    return std::move(*runtime);
}

std::vector<LoadedModel> LlamaCppModelPool::loaded() const
{
    std::lock_guard lock(mutex_);
    std::vector<LoadedModel> models;
    for (const auto& [id, entry] : entries_) {
        if (entry->runtime) models.push_back(describe(*entry));
    }
    // The most recently used model comes first.
    std::ranges::sort(models, std::ranges::greater{}, &LoadedModel::last_used);
    return models;
}

LoadedModel LlamaCppModelPool::describe(const Entry& entry) const
{
    LoadedModel model{.id = entry.source.id,
                      .name = entry.source.name,
                      .size_bytes = entry.file_bytes,
                      .context_ceiling = entry.runtime->context_ceiling(),
                      .sequences_busy = entry.leases,
                      .last_used = entry.last_used_unix};
    // Only an idle, non-default model gets an unload time: its last use in Unix seconds plus the
    // keep-alive count.
    if (settings_.keep_alive && entry.leases == 0 && entry.source.id != served_default_.id)
        model.unloads_at = entry.last_used_unix + settings_.keep_alive->count();
    return model;
}

boost::asio::awaitable<cv_common::Result<LoadedModel>> LlamaCppModelPool::load(ModelSource model)
{
    const std::string id = model.id;
    {
        // The lease ends with this block, so the model may already be unloaded by the time the
        // lock below is taken; hence the check.
        auto runtime = co_await this->runtime(std::move(model));
        if (!runtime) co_return std::unexpected(runtime.error());
    }
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || !found->second->runtime)
        co_return cv_common::fail(
            cv_common::Error("model unloaded again at once: " + id).with_code(std::string(model_not_loaded)));
    co_return describe(*found->second);
}

}  // namespace cv_llama::llama_cpp
