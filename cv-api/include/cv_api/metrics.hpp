#pragma once

#include "cv_llama/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cv_api {

// What the daemon counts for GET /metrics, in the Prometheus text format. One
// instance is shared by the layers, the handlers and the runtime's callers;
// every hook is thread-safe and cheap enough for the request path (no lock
// shared between requests of different routes, no allocation once a route
// and status have been seen on a thread).
class Metrics {
public:
    using Duration = std::chrono::steady_clock::duration;

    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A request answered: its route pattern ("/v1/model-library/:id/rename";
    // "unmatched" for paths no route has), its status, and the time from its
    // arrival to its whole answer (a stream's last event included). `route`
    // must outlive this object.
    void request_answered(std::string_view route, unsigned status, Duration elapsed);

    // A streamed or whole answer's first token, measured from the request's arrival.
    void first_token(Duration since_arrival);
    // A generation ended, however it ended: what it evaluated, reused and
    // generated, and the time each took.
    void generation_ended(const cv_llama::GenerationReport& report);
    // How many generations wait for the generation lock now; set at each scrape.
    void set_generations_waiting(std::size_t count);
    // Generations running in sequences now, and the tokens of the generation
    // loop's last step; set at each scrape.
    void set_batching(std::size_t sequences_busy, std::size_t last_batch_tokens);
    // Models in memory now; set at each scrape.
    void set_models_loaded(std::size_t count);

    void download_started();
    void download_ended();
    void bytes_downloaded(std::uint64_t count);

    // Every metric in the text exposition format.
    std::string text() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The content type of text().
inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace cv_api
