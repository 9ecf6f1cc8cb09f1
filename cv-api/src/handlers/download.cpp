#include "handlers/handlers.hpp"

#include "handlers/download_events.hpp"
#include "http/api_error.hpp"
#include "policy/request_body.hpp"

#include "cv_common/json_decode.hpp"
#include "cv_common/json_writer.hpp"
#include "handlers/blocking.hpp"

namespace cv_api::handlers {

namespace {

namespace json = cv_common::json;

// The digest a download must match, checked as it is read.
struct Sha256Text {
    std::string hex;
};

json::Status decode(const json::Value& value, const json::Path& path, Sha256Text& out)
{
    if (auto read = json::decode(value, path, out.hex); !read) return read;
    if (!cv_models::is_sha256_hex(out.hex)) {
        return json::data_error(value, path,
                                "invalid value: string \"" + out.hex + "\", expected 64 hexadecimal digits");
    }
    return {};
}

struct ModelDownloadRequest {
    std::string url;
    std::optional<std::string> name;
    bool set_default = false;
    std::optional<Sha256Text> sha256;
};

json::Status decode(const json::Value& value, const json::Path& path, ModelDownloadRequest& out)
{
    return json::decode_object(value, path, "struct ModelDownloadRequest",
                               {
                                   json::required("url", out.url),
                                   json::optional("name", out.name),
                                   json::optional("set_default", out.set_default),
                                   json::optional("sha256", out.sha256),
                               });
}

}  // namespace

// The download runs as a task of its own on the registry's transfer thread:
// it is started before the answer leaves and runs to its end even when the
// client goes away, so its model is registered either way. The channel
// closes once the final event is posted, so the stream always ends.
awaitable<Response> download_model(const ApiState& state, Request& request)
{
    auto body = co_await read_json_body<ModelDownloadRequest>(request);
    if (!body) co_return invalid_json_body(body.error());

    auto channel = std::make_shared<DownloadEventChannel>();
    cv_models::DownloadRequest download{
        .url = std::move(body->url),
        .name = std::move(body->name),
        .set_default = body->set_default,
        .sha256 = body->sha256 ? std::optional(std::move(body->sha256->hex)) : std::nullopt,
    };
    const auto post_outcome = [channel](cv_common::Result<cv_models::ManagedModel> outcome) {
        if (outcome) {
            post_event(*channel, std::move(*outcome));
        } else {
            post_event(*channel, DownloadFailure{outcome.error().message()});
        }
        channel->close();
    };
    // A download of the same file that runs already is followed rather than
    // started twice; the metrics count it once.
    auto id = state.registry->attach_download(
        download, [channel](cv_models::ModelTransferProgress progress) { post_event(*channel, progress); },
        post_outcome);
    if (!id) {
        // Counted as running until the transfer ends, before its final event leaves.
        state.metrics->download_started();
        id = state.registry->download_model(
            std::move(download),
            [channel, metrics = state.metrics,
             counted = std::uint64_t{0}](cv_models::ModelTransferProgress progress) mutable {
                // A download that starts again from zero counts its bytes again: they crossed the wire twice.
                if (progress.bytes_transferred > counted)
                    metrics->bytes_downloaded(progress.bytes_transferred - counted);
                counted = progress.bytes_transferred;
                post_event(*channel, progress);
            },
            [post_outcome, metrics = state.metrics](cv_common::Result<cv_models::ManagedModel> outcome) {
                metrics->download_ended();
                post_outcome(std::move(outcome));
            });
    }
    Response response = event_stream_response(std::make_unique<DownloadEventSource>(std::move(channel)));
    response.message.set("x-download-id", *id);
    co_return response;
}

awaitable<Response> running_downloads(const ApiState& state, Request&)
{
    json::Writer out;
    out.begin_object().key("object").string("list").key("data").begin_array();
    for (const auto& record : state.registry->running_downloads()) record.write_json(out);
    out.end_array().end_object();
    co_return json_response(http::status::ok, out.take());
}

// Waits on the blocking pool until the download has ended and its files are gone.
awaitable<Response> cancel_download(const ApiState& state, Request& request)
{
    auto work = [registry = state.registry, id = std::string(request.param("id"))] {
        return registry->cancel_download(id);
    };
    auto cancelled = co_await run_blocking(state.blocking_pool, std::move(work));
    if (!cancelled) {
        co_return api_error(http::status::not_found, "download not found: " + std::string(request.param("id")),
                            "invalid_request_error", "download_not_found");
    }
    json::Writer out;
    cancelled->write_json(out);
    co_return json_response(http::status::ok, out.take());
}

}  // namespace cv_api::handlers
