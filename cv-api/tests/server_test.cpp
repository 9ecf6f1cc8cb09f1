// The frame through a real socket: routing, the layers in their order, event
// streams with their keep-alive, and the connection timeouts.
#include "cv_common/version.hpp"
#include "cv_testing/http_client.hpp"
#include "cv_testing/poll.hpp"
#include "http/api_error_body.hpp"
#include "policy/request_body.hpp"
#include "test_server.hpp"

#include "cv_common/channel.hpp"

#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

namespace {

using namespace std::chrono_literals;
using cv_api::http::status;
using cv_api::http::verb;
using cv_testing::HttpRequest;

// Something handlers can wait for until the test lets them all go; safe to
// open from the test's thread.
class Gate {
public:
    // The waiter is counted before it suspends, so the test can poll waiting() to learn that a
    // handler has reached the gate. The count is atomic because the test thread reads it while
    // server threads change it.
    boost::asio::awaitable<void> wait()
    {
        ++waiting_;
        // A handler whose client left is let go as if the gate had opened.
        try {
            // Nothing is ever sent on the channel, so this receive ends only by throwing: either
            // once open() closes the channel or when the handler is cancelled. Both cases land in
            // the catch below.
            co_await channel_.receive();
        } catch (const boost::system::system_error&) {
        }
    }
    // Closing releases every waiter at once, including any that arrive later.
    void open() { channel_.close(); }
    int waiting() const { return waiting_; }

private:
    cv_common::Channel<std::monostate> channel_;
    std::atomic<int> waiting_ = 0;
};

// Two named events, then silence until the gate opens, then the end.
class GatedEvents final : public cv_api::EventSource {
public:
    explicit GatedEvents(Gate& gate) : gate_(gate) {}
    boost::asio::awaitable<std::optional<cv_api::ServerSentEvent>> next() override
    {
        // The first two calls yield events named progress with data "0" and "1". The third
        // suspends on the gate and then ends the stream.
        if (sent_ < 2) co_return cv_api::ServerSentEvent{"progress", std::to_string(sent_++)};
        co_await gate_.wait();
        co_return std::nullopt;
    }

private:
    Gate& gate_;
    int sent_ = 0;
};

// start may be called more than once in a test; each call replaces the server, its metrics and the
// gate.
class Server : public ::testing::Test {
protected:
    void start(cv_config::EngineConfig config, cv_api::ServerTimeouts timeouts = {},
               cv_config::ApiSettings settings = {})
    {
        // The test routes are added to the real API routes; ":id" captures a single path segment.
        cv_api::Router router = cv_api::api_routes();
        router.add(verb::get, "/items/:id/name",
                   [](const cv_api::ApiState&, cv_api::Request& request) -> boost::asio::awaitable<cv_api::Response> {
                       co_return cv_api::text_response(status::ok, std::string(request.param("id")));
                   });
        router.add(verb::post, "/items/:id/name",
                   [](const cv_api::ApiState&, cv_api::Request& request) -> boost::asio::awaitable<cv_api::Response> {
                       auto body = co_await request.read_body();
                       // A refused body still gets a 200 carrying the error's description, so a
                       // test can tell the handler ran and saw the refusal itself.
                       co_return cv_api::text_response(status::ok, body ? *body : body.error().description);
                   });
        router.add(verb::get, "/hold",
                   [this](const cv_api::ApiState&, cv_api::Request&) -> boost::asio::awaitable<cv_api::Response> {
                       // The handler holds whatever the layers before it granted, such as a
                       // concurrency permit, until the gate opens.
                       co_await gate_->wait();
                       co_return cv_api::empty_response(status::no_content);
                   });
        router.add(verb::post, "/events",
                   [this](const cv_api::ApiState&, cv_api::Request&) -> boost::asio::awaitable<cv_api::Response> {
                       co_return cv_api::event_stream_response(std::make_unique<GatedEvents>(*gate_));
                   });
        // The metrics are kept so counted() can read the server's counters.
        cv_api::ApiState state = cv_api::testing::state_with(config, pool_, std::move(settings));
        metrics_ = state.metrics;
        server_.emplace(std::make_shared<cv_api::App>(std::move(state), std::move(router)), timeouts);
        // The gate is created after the server. The handlers dereference gate_ only when a request
        // arrives, which can only happen after start returns.
        gate_.emplace();
    }

    cv_testing::HttpResponse get(std::string target, cv_testing::Headers headers = {})
    {
        return cv_testing::http_request(server_->port(), {.target = std::move(target), .headers = std::move(headers)});
    }

    // Whether a request to `route` has been counted.
    bool counted(std::string_view route) const
    {
        // Looks for the request counter carrying this route label. The doubled braces are fmt's
        // escape for literal braces.
        return metrics_->text().find(fmt::format(R"(corvane_http_requests_total{{route="{}")", route)) !=
               std::string::npos;
    }

    // Used as the blocking pool in the state that state_with builds.
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<cv_api::Metrics> metrics_;
    std::optional<cv_api::testing::TestServer> server_;
    std::optional<Gate> gate_;
};

TEST_F(Server, RoutesExactPathsWithDecodedSegments)
{
    start({});
    // The encoded space and slash decode into a single segment: the id is "a b/c", not a split
    // path.
    EXPECT_EQ(get("/items/a%20b%2Fc/name").body, "a b/c");
    // A bad hex escape, or an escape that decodes to bytes that are not valid UTF-8, gives a
    // plain-text 400.
    for (const char* undecodable : {"/items/%FF/name", "/items/%G1/name", "/items/%e2%82/name"}) {
        const auto response = get(undecodable);
        EXPECT_EQ(response.status, 400u) << undecodable;
        EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    }
    // An empty segment, a trailing slash, an extra segment or a missing segment all fail to match.
    // The 404 is a JSON error that still carries a request id.
    for (const char* unknown :
         {"/items//name", "/items/a/name/", "/health/", "/v1/models/x", "/index.html", "/items/a"}) {
        const auto response = get(unknown);
        EXPECT_EQ(response.status, 404u) << unknown;
        EXPECT_EQ(response.body,
                  R"({"error":{"message":"not found","type":"invalid_request_error","code":"not_found"}})");
        EXPECT_TRUE(response.header("x-request-id")) << unknown;
    }
}

// The page must load before anyone typed a key, and while the API is busy.
TEST_F(Server, ThePageNeedsNeitherKeyNorPermitAndIsRevalidatedByItsEtag)
{
    cv_config::EngineConfig config;
    config.api_key = "sk-1";
    config.max_concurrent_requests = 1;
    start(config);
    // With the key set and a single permit, this authorized /hold request takes the only permit.
    cv_testing::HttpConnection held(server_->port());
    held.send_raw("GET /hold HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer sk-1\r\n\r\n");
    // The poll ensures the permit is really taken before the page is fetched.
    ASSERT_TRUE(cv_testing::poll_until([&] { return gate_->waiting() > 0; }));

    // The page is fetched with no key while the only permit is held.
    const auto page = get("/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_THAT(page.header("content-security-policy").value_or(""), ::testing::StartsWith("default-src 'self';"));
    EXPECT_THAT(page.body, ::testing::HasSubstr(R"(<script src="assets/app.js" defer>)"));
    for (const char* asset : {"/assets/app.js", "/assets/app.css", "/assets/icon.svg"}) {
        const auto response = get(asset);
        EXPECT_EQ(response.status, 200u) << asset;
        EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << asset;
        EXPECT_FALSE(response.body.empty()) << asset;
    }

    const std::string etag = page.header("etag").value_or("");
    // If-None-Match with a list that includes the weak form of the page's etag matches, so the
    // answer is 304 with the same etag and no body.
    const auto unchanged = get("/", {{"if-none-match", "\"stale\", W/" + etag}});
    EXPECT_EQ(unchanged.status, 304u);
    EXPECT_EQ(unchanged.header("etag"), etag);
    EXPECT_EQ(unchanged.body, "");
    EXPECT_EQ(get("/", {{"if-none-match", "\"stale\""}}).status, 200u);

    // What the page calls stays behind the key, unknown asset paths too.
    EXPECT_EQ(get("/v1/status").status, 401u);
    // Without the key, an unknown asset path gets 401 rather than 404.
    EXPECT_EQ(get("/assets/missing.js").status, 401u);
    gate_->open();
    // Opening the gate lets the held request finish with its 204.
    EXPECT_EQ(held.read_response().status, 204u);
}

TEST_F(Server, OtherMethodsGet405AndHeadMirrorsGet)
{
    start({});
    // A method that the path does not serve gets 405 with an empty body and an Allow header
    // listing the methods it does serve.
    const auto post = cv_testing::http_request(server_->port(), {.method = "POST", .target = "/health", .body = ""});
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
    EXPECT_EQ(post.body, "");
    const auto both = cv_testing::http_request(server_->port(), {.method = "DELETE", .target = "/items/x/name"});
    // The test path has both GET and POST, so all three methods are listed.
    EXPECT_EQ(both.header("allow"), "GET,HEAD,POST");

    const std::string health = R"({"status":"ok","version":")" + std::string(cv_common::version) + R"("})";
    cv_testing::HttpConnection connection(server_->port());
    const auto head = connection.send({.method = "HEAD", .target = "/health"});
    EXPECT_EQ(head.status, 200u);
    // HEAD reports the content length of the GET body but sends no body.
    EXPECT_EQ(head.header("content-length"), std::to_string(health.size()));
    EXPECT_EQ(head.body, "");
    // The connection stays usable: no body bytes were left behind.
    EXPECT_EQ(connection.send({.target = "/health"}).body, health);
}

TEST_F(Server, PreflightIsAnsweredBeforeTheGuard)
{
    cv_config::EngineConfig config;
    config.api_key = "sk-1";
    // The malformed second origin does not stop the first from being allowed.
    config.cors_origins = {"https://a.example", "bad\x01origin"};
    start(config);
    // A preflight to any path, sent without the key, gets 200 with the CORS headers. It carries no
    // x-request-id, so it is answered ahead of the request-id layer too.
    const auto preflight = cv_testing::http_request(
        server_->port(), {.method = "OPTIONS", .target = "/anything", .headers = {{"origin", "https://a.example"}}});
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "https://a.example");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "authorization,content-type,x-request-id");
    EXPECT_EQ(preflight.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(preflight.header("x-request-id"));

    // A refusal by the guard still passes the CORS and request-id layers.
    const auto refused = get("/v1/models", {{"origin", "https://b.example"}, {"x-request-id", "abc"}});
    EXPECT_EQ(refused.status, 401u);
    // An origin that is not configured gets no allow-origin, but it does get vary, and the
    // client's own request id is echoed.
    EXPECT_FALSE(refused.header("access-control-allow-origin"));
    EXPECT_TRUE(refused.header("vary"));
    EXPECT_EQ(refused.header("x-request-id"), "abc");
}

TEST_F(Server, PagesOfOtherSitesAreRefusedBeforeTheGuard)
{
    cv_config::EngineConfig config;
    config.requests_per_minute = 100;
    config.cors_origins = {"https://app.example"};
    cv_config::ApiSettings settings;
    // Added to the loopback names that are accepted as hosts.
    settings.allowed_hosts = {"corvane.lan"};
    start(config, {}, settings);
    const struct {
        std::string method;
        cv_testing::Headers headers;
        // Accepted hosts are the loopback names in any case, with or without a port, plus the
        // allowed host compared case-insensitively. Look-alikes with extra labels, text after an
        // "@", and unbracketed or unclosed IPv6 are refused.
        unsigned status;  // 403 with the code below, or this status
        std::string code = {};
    } cases[] = {
        {"GET", {{"host", "localhost:38180"}}, 200},
        {"GET", {{"host", "LOCALHOST"}}, 200},
        {"GET", {{"host", "127.8.9.10:1"}}, 200},
        {"GET", {{"host", "[::1]:38180"}}, 200},
        {"GET", {{"host", "Corvane.LAN:80"}}, 200},
        {"GET", {{"host", "evil.example"}}, 403, "host_not_allowed"},
        {"GET", {{"host", "evil.example:38180"}}, 403, "host_not_allowed"},
        {"GET", {{"host", "127.0.0.1.evil.example"}}, 403, "host_not_allowed"},
        {"GET", {{"host", "localhost:38180@evil.example"}}, 403, "host_not_allowed"},
        {"GET", {{"host", "[::1"}}, 403, "host_not_allowed"},
        {"GET", {{"host", "::1"}}, 403, "host_not_allowed"},
        // A page may read only what CORS lets it; reads keep their origin.
        {"GET", {{"origin", "http://evil.example"}}, 200},
        {"POST", {}, 200},
        {"POST", {{"origin", "https://app.example"}}, 200},
        {"POST", {{"origin", "http://localhost:5173"}}, 200},
        {"POST", {{"origin", "http://[::1]:5173"}}, 200},
        {"POST", {{"origin", "http://corvane.lan"}}, 200},
        {"POST", {{"origin", "http://evil.example"}}, 403, "origin_not_allowed"},
        {"POST", {{"origin", "https://app.example.evil.example"}}, 403, "origin_not_allowed"},
        {"POST", {{"origin", "http://127.0.0.1.evil.example"}}, 403, "origin_not_allowed"},
        {"POST", {{"origin", "null"}}, 403, "origin_not_allowed"},
        {"POST", {{"origin", "file://"}}, 403, "origin_not_allowed"},
        {"POST", {{"host", "evil.example"}, {"origin", "http://localhost"}}, 403, "host_not_allowed"},
        // Preflights are answered as before, whoever asks.
        {"OPTIONS", {{"host", "evil.example"}, {"origin", "http://evil.example"}}, 200},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        // Added so each refusal can be checked for echoing the id.
        headers.emplace_back("x-request-id", "abc");
        // The label uses the first header. For a POST with no headers of its own, that header is
        // the request id.
        const std::string what = c.method + " " + (headers.front().first + ": " + headers.front().second);
        const auto response = cv_testing::http_request(
            server_->port(), {.method = c.method,
                              .target = "/items/a/name",
                              .headers = headers,
                              .body = c.method == "POST" ? std::optional<std::string>("x") : std::nullopt});
        EXPECT_EQ(response.status, c.status) << what << "\n" << response.body;
        // Only refusals go on to have their headers and envelope checked.
        if (c.code.empty()) continue;
        // Refusals still pass through the request-id and CORS layers, and are typed
        // permission_error.
        EXPECT_EQ(response.header("x-request-id"), "abc") << what;
        EXPECT_TRUE(response.header("vary")) << what;
        EXPECT_TRUE(response.body.ends_with(R"(","type":"permission_error","code":")" + c.code + "\"}}"))
            << response.body;
    }

    // Bound to every interface, a key guards the daemon and any host name may
    // reach it; origins are still checked.
    config.host = "0.0.0.0";
    // Bound to all interfaces with a key, an unlisted host name is accepted, but a POST from a
    // foreign origin is still refused with 403.
    config.api_key = "sk-1";
    start(config);
    const std::pair<std::string, std::string> token{"authorization", "Bearer sk-1"};
    EXPECT_EQ(get("/items/a/name", {{"host", "corvane.example"}, token}).status, 200u);
    const auto posted = cv_testing::http_request(
        server_->port(),
        {.method = "POST", .target = "/items/a/name", .headers = {token, {"origin", "http://evil.example"}}});
    EXPECT_EQ(posted.status, 403u);
}

TEST_F(Server, StreamsSendKeepAliveCommentsAndStopCountingOnceStarted)
{
    cv_config::EngineConfig config;
    config.max_concurrent_requests = 1;
    // Eight keep-alive comments 10 ms apart span about 80 ms, more than twice the 30 ms stall
    // limit, so the stream must not be closed as stalled.
    start(config, {.stall = 30ms, .event_keep_alive = 10ms});

    // The POST carries an empty body; the handler does not read it.
    cv_testing::EventStream stream(server_->port(), {.method = "POST", .target = "/events", .body = ""});
    EXPECT_EQ(stream.head().status, 200u);
    EXPECT_EQ(stream.head().header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.head().header("cache-control"), "no-cache");
    // The two named events arrive before the silence.
    EXPECT_EQ(stream.next(), "event: progress\ndata: 0");
    EXPECT_EQ(stream.next(), "event: progress\ndata: 1");
    // Silence brings comments, for longer than the stall timeout.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(stream.next(), ":");

    // The open stream holds no permit: a guarded request still gets in.
    EXPECT_EQ(get("/v1/models").status, 200u);
    // It is counted, and its duration taken, once it is over.
    EXPECT_TRUE(counted("/v1/models"));
    // The open stream has not been counted yet.
    EXPECT_FALSE(counted("/events"));

    gate_->open();
    std::vector<std::string> rest = stream.rest();
    while (!rest.empty() && rest.front() == ":") rest.erase(rest.begin());
    // Once any leading keep-alive comments are removed, nothing remains: opening the gate ends the
    // stream with no further events.
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(counted("/events"));
}

TEST_F(Server, AHeldRequestKeepsItsPermitAndOutlastsTheTimeouts)
{
    cv_config::EngineConfig config;
    config.max_concurrent_requests = 1;
    // Both timeouts are set far below the time the held request will wait.
    start(config, {.request_head = 20ms, .stall = 20ms});
    cv_testing::HttpConnection held(server_->port());
    held.send_raw("GET /hold HTTP/1.1\r\nhost: localhost\r\n\r\n");
    ASSERT_TRUE(cv_testing::poll_until([&] { return gate_->waiting() > 0; }));

    const auto refused = get("/v1/status");
    // The only permit is held, so a second guarded request is refused with the concurrency code.
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(
        refused.body,
        R"({"error":{"message":"too many concurrent requests","type":"rate_limit_error","code":"concurrency_limit_exceeded"}})");
    EXPECT_EQ(get("/health").status, 200u);  // exempt
    // Monitoring and stopping a download take no permit; nothing else does without.
    EXPECT_EQ(get("/metrics").status, 200u);
    const auto post = [&](std::string target) {
        return cv_testing::http_request(server_->port(), {.method = "POST", .target = std::move(target)}).status;
    };
    // The cancel route runs without a permit: an unknown download gives 404, not 429.
    EXPECT_EQ(post("/v1/model-library/downloads/nope/cancel"), 404u);
    // Only the exact cancel path shape is exempt. An empty id, an extra segment, a missing id, a
    // path below /metrics, and other library routes all need a permit.
    for (const char* target : {"/v1/model-library/downloads//cancel", "/v1/model-library/downloads/a/b/cancel",
                               "/v1/model-library/downloads/cancel", "/metrics/x", "/v1/model-library/import"}) {
        EXPECT_EQ(post(target), 429u) << target;
    }

    // The handler's own time is never timed out.
    std::this_thread::sleep_for(100ms);
    // After 100 ms, five times either timeout, the held request still gets its 204.
    gate_->open();
    EXPECT_EQ(held.read_response().status, 204u);
    // The permit was returned when the held request finished.
    EXPECT_EQ(get("/v1/status").status, 200u);
}

TEST_F(Server, SilentConnectionsAreClosed)
{
    // Each of the three timeouts is 20 ms.
    start({}, {.request_head = 20ms, .stall = 20ms, .body = 20ms});
    cv_testing::HttpConnection silent(server_->port());
    // A connection that never sends a byte is closed by the request-head timeout.
    EXPECT_TRUE(silent.closed_by_server());

    cv_testing::HttpConnection half_head(server_->port());
    half_head.send_raw("GET /health HTTP/1.1\r\nhost");
    EXPECT_TRUE(half_head.closed_by_server());

    cv_testing::HttpConnection idle(server_->port());
    // After one answer, the kept-alive connection is closed once it goes idle.
    EXPECT_EQ(idle.send({.target = "/health"}).status, 200u);
    EXPECT_TRUE(idle.closed_by_server());

    cv_testing::HttpConnection stalled(server_->port());
    // The head promises 10 body bytes but only 5 come, so the body deadline closes the connection.
    stalled.send_raw("POST /items/x/name HTTP/1.1\r\nhost: localhost\r\ncontent-length: 10\r\n\r\n12345");
    EXPECT_TRUE(stalled.closed_by_server());
}

TEST_F(Server, MalformedHeadsGet400)
{
    start({});
    cv_testing::HttpConnection connection(server_->port());
    // A header line without a colon gets 400, and the connection is then closed.
    connection.send_raw("GET /health HTTP/1.1\r\nno colon here\r\n\r\n");
    EXPECT_EQ(connection.read_response().status, 400u);
    EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(Server, ABodyMustArriveWithinOneDeadlineNotOnePerRead)
{
    // Each byte comes well within the stall limit; the whole body cannot.
    start({}, {.stall = 1h, .body = 50ms});
    cv_testing::HttpConnection trickle(server_->port());
    // 1000 bytes sent at least 5 ms apart take at least 5 s, far past the 50 ms body deadline,
    // though each gap is far under the one-hour stall limit.
    trickle.send_raw("POST /items/x/name HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000\r\n\r\n");
    boost::system::error_code failed;
    for (int sent = 0; sent < 1000 && !failed; ++sent) {
        boost::asio::write(trickle.socket(), boost::asio::buffer("x", 1), failed);
        std::this_thread::sleep_for(5ms);
    }
    // A failed write or a close by the server both mean the deadline ended the body.
    EXPECT_TRUE(failed || trickle.closed_by_server());
}

TEST_F(Server, HeadsUpTo64KiBAreServedLargerOnesGet431)
{
    cv_config::EngineConfig config;
    // The wildcard origin lets the 431 answer be checked for the CORS layer's headers.
    config.cors_origins = {"*"};
    start(config);
    // A 40 KiB cookie plus the rest of the head stays under the 64 KiB limit.
    const std::string cookies = "a=" + std::string(40 * 1024, 'c');
    const auto served = get("/items/x/name", {{"cookie", cookies}});
    EXPECT_EQ(served.status, 200u);

    // The whole head is sent before the answer is read, as clients do.
    cv_testing::HttpConnection connection(server_->port());
    // A 100 KiB cookie goes over the limit, so the server answers 431 with a JSON envelope,
    // request id, CORS headers and vary, then closes.
    connection.send_raw("GET /health HTTP/1.1\r\nhost: localhost\r\ncookie: a=" + std::string(100 * 1024, 'c') +
                        "\r\n\r\n");
    const auto refused = connection.read_response();
    EXPECT_EQ(refused.status, 431u);
    EXPECT_EQ(refused.body, cv_api::ApiErrorBody::make("request header fields too large", "invalid_request_error",
                                                       "request_header_too_large")
                                .to_json());
    EXPECT_TRUE(refused.header("x-request-id"));
    EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
    EXPECT_TRUE(refused.header("vary"));
    EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(Server, EarlyAnswersReachClientsThatSendTheirWholeBodyFirst)
{
    // A 4 MiB body against a 1024-byte request limit.
    const std::string body(4 * 1024 * 1024, ' ');
    const struct {
        std::optional<std::string> api_key;
        std::string target;
        unsigned status;
    } cases[] = {
        {std::nullopt, "/v1/chat/completions", 413},  // refused on its declared length
        {std::nullopt, "/items/x/name", 200},         // the handler reports the refused body itself
        {"sk-1", "/items/x/name", 401},               // refused by the guard
    };
    for (const auto& [api_key, target, status] : cases) {
        cv_config::EngineConfig config;
        config.max_request_bytes = 1024;
        config.api_key = api_key;
        // Each case starts a fresh server with its own key setting.
        start(config);
        cv_testing::HttpConnection connection(server_->port());
        // The head and the whole body are sent before anything is read. The server must answer
        // early and still let the client read the reply: 413 for the declared length, a 200 from
        // the handler that reports the refused body, or 401 from the guard.
        connection.send_raw(
            fmt::format("POST {} HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                        "content-length: {}\r\n\r\n",
                        target, body.size()));
        connection.send_raw(body);
        EXPECT_EQ(connection.read_response().status, status) << target;
        // In every case the server closes the connection after its early answer.
        EXPECT_TRUE(connection.closed_by_server()) << target;
    }
}

}  // namespace
