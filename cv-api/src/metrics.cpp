/*
 * Holds the service's Prometheus metrics in one registry owned by Impl. Counters and gauges
 * without labels are created when Impl is built. Request series for each route and status are
 * added on first use and remembered per thread. The public methods turn service events into
 * increments, settings and observations, and text() serializes everything registered at the time
 * of the call.
 */
#include "cv_api/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <unordered_map>

namespace cv_api {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Converts to fractional seconds, as the histograms expect: 1500 ms becomes 1.5.
double seconds(Metrics::Duration duration) { return std::chrono::duration<double>(duration).count(); }

// Requests take from well under a millisecond (health) to minutes (a whole
// answer, an import's copy).
const Histogram::BucketBoundaries request_buckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,    1,     2.5,    5,     10,   30,    60,   120};
// From 10 ms to 60 s.
const Histogram::BucketBoundaries first_token_buckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// Shared by every Metrics instance; it starts at 1 and only grows.
std::atomic<std::uint64_t> next_serial{1};

// A metric without labels.
Counter& counter(prometheus::Registry& registry, const std::string& name, const std::string& help)
{
    // The empty label set yields the family's single unlabeled series.
    return BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

Gauge& gauge(prometheus::Registry& registry, const std::string& name, const std::string& help)
{
    return BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// The series of one route and status.
struct RequestSeries {
    Counter* count;
    Histogram* duration;
};

}  // namespace

struct Metrics::Impl {
    // Declared first because the members below register in it during construction, and members are
    // initialized in declaration order.
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    // Series are added per route and status label in series().
    prometheus::Family<Counter>& requests = BuildCounter()
                                                .Name("corvane_http_requests_total")
                                                .Help("HTTP requests answered, by route and status")
                                                .Register(*registry);
    // Also labelled by route and status and filled in series(), with request_buckets.
    prometheus::Family<Histogram>& request_seconds =
        BuildHistogram()
            .Name("corvane_http_request_duration_seconds")
            .Help(
                "Time from a request's arrival to its whole answer, a stream's last event included, by route and status")
            .Register(*registry);
    Histogram& first_token = BuildHistogram()
                                 .Name("corvane_time_to_first_token_seconds")
                                 .Help("Time from a chat request's arrival to its first answer token")
                                 .Register(*registry)
                                 .Add({}, first_token_buckets);
    Counter& prompt_evaluated =
        counter(*registry, "corvane_prompt_tokens_evaluated_total", "Prompt tokens evaluated by the model");
    Counter& prompt_reused = counter(*registry, "corvane_prompt_tokens_reused_total",
                                     "Prompt tokens taken from the cached context instead of evaluated");
    Counter& generated = counter(*registry, "corvane_generated_tokens_total", "Tokens generated");
    Counter& prompt_seconds = counter(*registry, "corvane_prompt_seconds_total", "Time spent evaluating prompt tokens");
    Counter& decode_seconds = counter(*registry, "corvane_decode_seconds_total", "Time spent generating tokens");
    Gauge& waiting = gauge(*registry, "corvane_generations_waiting", "Generations waiting for the generation lock");
    Gauge& sequences_busy = gauge(*registry, "corvane_sequences_busy", "Generations running, each in a sequence");
    Gauge& last_batch =
        gauge(*registry, "corvane_last_batch_tokens", "Tokens evaluated together in the generation loop's last step");
    Gauge& models_loaded = gauge(*registry, "corvane_models_loaded", "Models in memory");
    Gauge& downloads = gauge(*registry, "corvane_downloads_running", "Model downloads running");
    Counter& downloaded = counter(*registry, "corvane_downloaded_bytes_total", "Bytes of model files downloaded");

    // Never reused, so that a thread's memory of an earlier instance's series
    // cannot be taken for this one's.
    const std::uint64_t serial = next_serial.fetch_add(1);

    // Adding a series to a family locks the family and builds its labels, so
    // each thread remembers the series it has used, keyed by the route text's
    // address (routes are the router's own strings) and the status.
    RequestSeries& series(std::string_view route, unsigned status)
    {
        // The owner serial keeps two Metrics instances used on the same thread from sharing cache
        // entries.
        struct Key {
            std::uint64_t owner;
            const char* route;
            unsigned status;
            bool operator==(const Key&) const = default;
        };
        struct KeyHash {
            std::size_t operator()(const Key& key) const
            {
                // Mixes the route address with the status and then with the serial, so the same
                // route with statuses 200 and 404 hashes differently.
                return (std::hash<const void*>()(key.route) * 31 + key.status) ^ key.owner;
            }
        };
        // Each thread has its own map, so lookups need no lock; only the first use of a key
        // reaches the family's lock.
        thread_local std::unordered_map<Key, RequestSeries, KeyHash> known;
        // The key is the route text's address, not its content, so equal texts at different
        // addresses get separate entries.
        const Key key{serial, route.data(), status};
        if (auto found = known.find(key); found != known.end()) return found->second;
        const prometheus::Labels labels{{"route", std::string(route)}, {"status", std::to_string(status)}};
        // The returned reference points into the map, whose nodes stay in place as other entries
        // are added.
        return known.emplace(key, RequestSeries{&requests.Add(labels), &request_seconds.Add(labels, request_buckets)})
            .first->second;
    }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
Metrics::~Metrics() = default;

void Metrics::request_answered(std::string_view route, unsigned status, Duration elapsed)
{
    RequestSeries& series = impl_->series(route, status);
    series.count->Increment();
    series.duration->Observe(seconds(elapsed));
}

void Metrics::first_token(Duration since_arrival) { impl_->first_token.Observe(seconds(since_arrival)); }

void Metrics::generation_ended(const cv_llama::GenerationReport& report)
{
    const cv_llama::Usage& usage = report.usage;
    // prompt_tokens counts cached tokens too: 120 prompt tokens with 100 cached count as 20
    // evaluated and 100 reused.
    impl_->prompt_evaluated.Increment(static_cast<double>(usage.prompt_tokens - usage.cached_tokens));
    impl_->prompt_reused.Increment(static_cast<double>(usage.cached_tokens));
    impl_->generated.Increment(static_cast<double>(usage.completion_tokens));
    impl_->prompt_seconds.Increment(seconds(report.prompt_time));
    impl_->decode_seconds.Increment(seconds(report.decode_time));
}

void Metrics::set_generations_waiting(std::size_t count) { impl_->waiting.Set(static_cast<double>(count)); }
void Metrics::set_batching(std::size_t sequences_busy, std::size_t last_batch_tokens)
{
    impl_->sequences_busy.Set(static_cast<double>(sequences_busy));
    impl_->last_batch.Set(static_cast<double>(last_batch_tokens));
}
void Metrics::set_models_loaded(std::size_t count) { impl_->models_loaded.Set(static_cast<double>(count)); }
// Paired with download_ended, so the gauge counts the downloads running right now.
void Metrics::download_started() { impl_->downloads.Increment(); }
void Metrics::download_ended() { impl_->downloads.Decrement(); }
void Metrics::bytes_downloaded(std::uint64_t count) { impl_->downloaded.Increment(static_cast<double>(count)); }

// Collects every family at the time of the call, including request series added on any thread.
std::string Metrics::text() const { return prometheus::TextSerializer().Serialize(impl_->registry->Collect()); }

}  // namespace cv_api
