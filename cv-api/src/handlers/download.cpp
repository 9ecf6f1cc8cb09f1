#include "handlers/handlers.hpp"

#include "cv_api/download_events.hpp"
#include "cv_api/json_body.hpp"

#include "cv_common/json_decode.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace cv_api::handlers {

namespace {

struct ModelDownloadRequest {
    std::string url;
    std::optional<std::string> name;
    bool set_default = false;
};

cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ModelDownloadRequest& out)
{
    namespace json = cv_common::json;
    return json::decode_object(value, path, "struct ModelDownloadRequest",
                               {
                                   json::required("url", out.url),
                                   json::optional("name", out.name),
                                   json::optional("set_default", out.set_default),
                               });
}

class RunningDownload {
public:
    explicit RunningDownload(Metrics& metrics) : metrics_(metrics) { metrics_.download_started(); }
    ~RunningDownload() { metrics_.download_ended(); }
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;

private:
    Metrics& metrics_;
};

// Runs on the blocking pool for the whole transfer. The channel closes on
// every way out, so the stream always ends; a download that ends abnormally
// simply has no final event.
void run_download(cv_models::ModelRegistry& registry, const ModelDownloadRequest& request, DownloadEventChannel& channel,
                  Metrics& metrics)
{
    try {
        auto downloaded = [&] {
            // Counted as running until the transfer ends, before its final event leaves.
            const RunningDownload running(metrics);
            std::uint64_t counted = 0;
            return registry.download_model(request.url, request.name, request.set_default,
                                           [&](cv_models::ModelTransferProgress progress) {
                                               if (progress.bytes_transferred > counted) {
                                                   metrics.bytes_downloaded(progress.bytes_transferred - counted);
                                                   counted = progress.bytes_transferred;
                                               }
                                               channel.post(progress);
                                           });
        }();
        if (downloaded) {
            channel.post(std::move(*downloaded));
        } else {
            channel.post(DownloadFailure{downloaded.error().message()});
        }
    } catch (...) {
    }
    channel.close();
}

}  // namespace

// The download runs as a task of its own: it is started before the answer
// leaves and runs to its end even when the client goes away, so its model is
// registered either way.
awaitable<Response> download_model(const ApiState& state, Request& request)
{
    auto body = co_await read_json_body<ModelDownloadRequest>(request);
    if (!body) co_return invalid_json_body(body.error());

    auto channel = std::make_shared<DownloadEventChannel>(co_await boost::asio::this_coro::executor);
    boost::asio::post(state.blocking_pool,
                      [registry = state.registry, request = std::move(*body), channel, metrics = state.metrics] {
        run_download(*registry, request, *channel, *metrics);
    });
    co_return event_stream_response(std::make_unique<DownloadEventSource>(std::move(channel)));
}

}  // namespace cv_api::handlers
