#include "app.hpp"

#include "http/api_error.hpp"
#include "policy/request_identity.hpp"
#include "policy/request_trace.hpp"

#include "cv_common/log.hpp"
#include "cv_common/random.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace cv_api {

namespace {

// A streamed body, counted once it is over: after its last event, or when
// the writer lets go of it early (a client that left).
class CountedAtEnd final : public EventSource {
public:
    CountedAtEnd(std::unique_ptr<EventSource> events, std::function<void()> count)
        : events_(std::move(events)), count_(std::move(count))
    {
    }
    ~CountedAtEnd() override { count_once(); }
    CountedAtEnd(const CountedAtEnd&) = delete;
    CountedAtEnd& operator=(const CountedAtEnd&) = delete;

    // Adds no state of its own across the wait, so it stays safe to cancel.
    boost::asio::awaitable<std::optional<ServerSentEvent>> next() override
    {
        auto event = co_await events_->next();
        // A call cancelled for a keep-alive may come back empty; its result is dropped.
        const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
        if (!event && cancelled == boost::asio::cancellation_type::none) count_once();
        co_return event;
    }

private:
    void count_once()
    {
        if (count_) std::exchange(count_, nullptr)();
    }

    std::unique_ptr<EventSource> events_;
    std::function<void()> count_;
};

}  // namespace

App::App(ApiState state, Router router)
    : state_(std::move(state)),
      router_(std::move(router)),
      cors_(cors_layer(*state_.config)),
      cross_site_(cross_site_check(*state_.config, state_.settings.allowed_hosts)),
      guards_(*state_.config)
{
}

boost::asio::awaitable<Response> App::handle(Request& request)
{
    const RequestTrace trace(request);
    Response response;
    if (request.method() == http::verb::options) {
        response = cors_.preflight(request);
    } else {
        response = co_await identified(request);
        cors_.decorate(request, response.message);
    }
    trace.finish(response.status());
    auto count = [metrics = state_.metrics, route = router_.pattern_for(request.path()),
                  status = static_cast<unsigned>(response.status()), received_at = request.received_at()] {
        metrics->request_answered(route, status, std::chrono::steady_clock::now() - received_at);
    };
    if (response.events) {
        response.events = std::make_unique<CountedAtEnd>(std::move(response.events), std::move(count));
    } else {
        count();
    }
    co_return response;
}

Response App::head_too_large() const
{
    Response response = api_error(http::status::request_header_fields_too_large, "request header fields too large",
                                  "invalid_request_error", "request_header_too_large");
    const std::string id = cv_common::request_id();
    cv_common::log::emit(cv_common::log::Level::warn, "cv_api", "request head too large",
                         {cv_common::log::text("request_id", id)});
    response.message.set("x-request-id", id);
    cors_.decorate(std::string_view(), response.message);
    return response;
}

boost::asio::awaitable<Response> App::identified(Request& request)
{
    request.set_request_id(request_id_for(request.head()));
    // Written as two statements: g++ 12 mis-compiles co_await inside ?:.
    std::optional<Response> refused = cross_site_.refusal(request);
    if (!refused) refused = co_await guarded(request);
    Response response = std::move(*refused);
    log_access(request, response.status());
    response.message.set("x-request-id", request.request_id());
    co_return response;
}

boost::asio::awaitable<Response> App::guarded(Request& request)
{
    auto permit = guards_.admit(request, router_.admission_for(request.path()));
    if (!permit) co_return std::move(permit.error());
    request.set_body_limit(state_.config->max_request_bytes);
    // The permit is given back when this returns, with the response head: a
    // streamed body does not count against the limit.
    try {
        co_return co_await router_.route(state_, request);
    } catch (const std::exception& failure) {
        cv_common::log::emit(cv_common::log::Level::error, "cv_api", "request handler failed",
                             {cv_common::log::text("error", failure.what())});
    }
    co_return empty_response(http::status::internal_server_error);
}

std::shared_ptr<App> app(ApiState state) { return std::make_shared<App>(std::move(state), api_routes()); }

}  // namespace cv_api
