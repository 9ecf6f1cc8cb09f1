#pragma once

#include "cv_common/error.hpp"
#include "cv_config/settings.hpp"
#include "cv_llama/llama_cpp/file_stamp.hpp"
#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"
#include "cv_llama/model_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv_llama::llama_cpp {

class Occasion;

// The models in memory, one LlamaCppRuntime each, loaded on demand and
// unloaded when idle. At most CV_LLAMA_MAX_MODELS are loaded or loading at
// once; one more evicts the least recently used idle model, the served
// default too. Models other than the served default are unloaded after
// CV_LLAMA_KEEP_ALIVE without requests. A model whose file changed on disk
// since its load is loaded anew when next asked for, and one the library
// forgets goes; either is freed when the last request holding it ends. Loads
// and unloads run on the blocking pool, where the keep-alive timer waits too,
// never on the caller's thread. A model whose chat template failed its test
// render is refused from then on without another load, as long as its file
// stays the same.
class LlamaCppModelPool final : public ModelPool, public std::enable_shared_from_this<LlamaCppModelPool> {
public:
    // Loads the served default before returning; fails as that load fails,
    // unless requests may name other models and the default's chat template
    // failed: the pool then starts without it.
    static cv_common::Result<std::shared_ptr<LlamaCppModelPool>> start(ModelSource served_default,
                                                                       cv_config::LlamaSettings settings,
                                                                       boost::asio::any_io_executor blocking);
    ~LlamaCppModelPool() override;
    LlamaCppModelPool(const LlamaCppModelPool&) = delete;
    LlamaCppModelPool& operator=(const LlamaCppModelPool&) = delete;

    bool by_name() const override { return settings_.load_on_demand; }
    ModelSource served_default() const override;
    void set_served_default(ModelSource model) override;
    RuntimeInfo served_info() const override;
    std::size_t generations_waiting() const override;
    std::size_t sequences_busy() const override;
    std::size_t last_batch_size() const override;
    std::shared_ptr<LlamaRuntime> loaded_runtime(const std::optional<ModelSource>& model) override;
    boost::asio::awaitable<cv_common::Result<std::shared_ptr<LlamaRuntime>>> runtime(
        std::optional<ModelSource> model) override;
    cv_common::Result<ModelDetails> details(const std::string& path) const override;
    cv_common::Status check_chat_template(const std::string& path) const override;
    std::vector<LoadedModel> loaded() const override;
    boost::asio::awaitable<cv_common::Result<LoadedModel>> load(ModelSource model) override;
    boost::asio::awaitable<cv_common::Result<LoadedModel>> unload(std::string id) override;
    void forget(const std::string& id) override;
    void rename(const std::string& id, const std::string& name) override;

private:
    using Clock = std::chrono::steady_clock;
    std::size_t sum_over_loaded(std::size_t (LlamaRuntime::*count)() const) const;
    using Runtimes = std::vector<std::shared_ptr<LlamaCppRuntime>>;
    struct LoadWait;
    struct Entry;
    // A model refused for its chat template, and when its file was written:
    // another file under the same id (removed and imported again) loads anew.
    struct Refusal {
        cv_common::Error error;
        std::optional<FileStamp> stamp;  // of the file refused
    };
    // What a request does next: take the runtime, wait for a load or for
    // room, or fail as the model's refused load did.
    struct Step {
        std::shared_ptr<LlamaRuntime> runtime = nullptr;
        std::shared_ptr<LoadWait> load = nullptr;
        std::shared_ptr<Occasion> room = nullptr;
        std::optional<cv_common::Error> refusal = std::nullopt;
    };

    using Entries = std::map<std::string, std::shared_ptr<Entry>>;

    LlamaCppModelPool(ModelSource served_default, cv_config::LlamaSettings settings,
                      boost::asio::any_io_executor blocking);

    // The model a request names, and its file as it is now.
    std::pair<ModelSource, std::optional<FileStamp>> requested(const std::optional<ModelSource>& model) const;

    // All of these run under mutex_.
    Step next_step(const ModelSource& source, const std::optional<FileStamp>& stamp);
    // The entry of `source` when it is loaded from the file the request means.
    std::shared_ptr<Entry> current_entry(const ModelSource& source, const std::optional<FileStamp>& stamp);
    // Takes the entry out of the pool; its model is freed once no request
    // holds it.
    void retire(Entries::iterator entry, std::string_view reason);
    void free_later(std::shared_ptr<LlamaCppRuntime> runtime);
    std::shared_ptr<LlamaRuntime> lease(const std::shared_ptr<Entry>& entry);
    std::shared_ptr<LlamaCppRuntime> take_idle_victim(const std::string& sparing_id, std::string_view reason);
    LoadedModel describe(const Entry& entry) const;
    // Wakes the requests that wait for room and arms the keep-alive timer.
    void changed();

    void release(Entry& entry);
    void run_load(std::shared_ptr<Entry> entry, std::shared_ptr<LoadWait> wait, Runtimes victims);
    // Refuses the model from then on when its chat template fails, while its
    // file keeps `stamp`.
    cv_common::Result<std::shared_ptr<LlamaCppRuntime>> load_within_memory(const ModelSource& source,
                                                                           const std::optional<FileStamp>& stamp);
    // Unloads the models whose keep-alive has ended, then arms the timer for
    // the next one.
    void unload_expired();

    const cv_config::LlamaSettings settings_;
    const boost::asio::any_io_executor blocking_;
    mutable std::mutex mutex_;
    Entries entries_;                         // by id; guarded by mutex_
    std::map<std::string, Refusal> refused_;  // by id; guarded by mutex_
    ModelSource served_default_;              // guarded by mutex_
    std::string backend_;                     // guarded by mutex_
    // Happens when a model turns idle or leaves; then replaced.
    std::shared_ptr<Occasion> room_;  // guarded by mutex_
    // Its handler holds the pool weakly; the blocking pool outlives the pool.
    boost::asio::steady_timer keep_alive_;  // guarded by mutex_
};

}  // namespace cv_llama::llama_cpp
