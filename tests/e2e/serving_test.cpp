// The real corvane-daemon binary serving the tiny generated model: startup,
// the guards and layers of the API, and health, status and model list.
#include "daemon_test.hpp"

#include "cv_common/files.hpp"
#include "cv_common/version.hpp"
#include "cv_models/registry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <list>

namespace {

using cv_testing::HttpRequest;
using cv_testing::HttpResponse;

class Serving : public e2e::DaemonTest {
protected:
    // Sends a request with only the target and headers set, through the fixture's send.
    HttpResponse get(std::string target, cv_testing::Headers headers = {})
    {
        return send({.target = std::move(target), .headers = std::move(headers)});
    }
};

const std::string version(cv_common::version);
// The exact /health body, which also holds the daemon's version string.
const std::string health_body = R"({"status":"ok","version":")" + version + R"("})";
const std::string unauthorized_body =
    R"({"error":{"message":"missing or invalid bearer token","type":"authentication_error","code":"invalid_api_key"}})";

TEST_F(Serving, HealthStatusAndModelList)
{
    ASSERT_TRUE(start());
    const auto health = get("/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.header("content-type"), "application/json");
    EXPECT_EQ(health.body, health_body);

    // Without --expose-model-path the model's path is given as null.
    EXPECT_EQ(
        get("/v1/models").body,
        R"({"object":"list","data":[{"id":"local-gguf","object":"model","owned_by":"corvane","path":null,"format":"gguf","status":"valid"}]})");

    const auto status = get("/v1/status");
    EXPECT_EQ(status.status, 200u);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_TRUE(status.body.starts_with(R"({"status":"running","version":")" + version + R"(","endpoint":")" +
                                        endpoint + R"(","started_at":)"))
        << status.body;
    EXPECT_NE(status.body.find(R"("model_id":"local-gguf","model_path":null)"), std::string::npos) << status.body;
    EXPECT_TRUE(status.body.ends_with(
        R"("active_model":{"id":"local-gguf","object":"model","owned_by":"corvane","path":null,"format":"gguf","status":"valid"}})"))
        << status.body;
    // A second status is byte for byte the same, so started_at is fixed at startup and not taken
    // per request.
    EXPECT_EQ(get("/v1/status").body, status.body);  // started_at stays

    // The file is checked at every request: a deleted model shows as invalid.
    std::filesystem::remove(model_);
    EXPECT_NE(get("/v1/models").body.find(R"("status":"invalid")"), std::string::npos);
}

TEST_F(Serving, ExposedPathsAndTheStartupEvent)
{
    ASSERT_TRUE(start({.args = {"--expose-model-path"}}));
    const std::string path = "\"path\":\"" + model_.string() + "\"";
    EXPECT_NE(get("/v1/models").body.find(path), std::string::npos);
    const auto status = get("/v1/status").body;
    EXPECT_NE(status.find("\"model_path\":\"" + model_.string() + "\""), std::string::npos) << status;
    EXPECT_NE(status.find(path), std::string::npos) << status;
    // The startup line shows the defaults of this run: no auth, at most 4 concurrent requests, and
    // 0 requests per minute.
    EXPECT_TRUE(daemon_->wait_for_log(
        " INFO cv_daemon: starting Corvane daemon endpoint=http://127.0.0.1:" + std::to_string(port_) +
        " model_path=" + model_.string() + " auth_enabled=false max_concurrent_requests=4 requests_per_minute=0\n"));
}

TEST_F(Serving, TheKeyGuardsEverythingButHealth)
{
    ASSERT_TRUE(start({.args = {"--api-key", "sk-1"}}));
    const cv_testing::Headers token = {{"authorization", "Bearer sk-1"}};
    EXPECT_EQ(get("/health").body, health_body);
    // A query string still counts as /health and stays unguarded.
    EXPECT_EQ(get("/health?probe=1").body, health_body);

    // "/health/" with a trailing slash is not /health. It is guarded: 401 without the token, 404
    // with it. Unknown paths behave the same way.
    const auto refused = get("/health/");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, unauthorized_body);
    EXPECT_EQ(get("/health/", token).status, 404u);
    EXPECT_EQ(get("/nowhere").status, 401u);
    EXPECT_EQ(get("/nowhere", token).status, 404u);

    // The scheme is matched case-sensitively, with exactly one space, the exact key and the
    // "Bearer" prefix required.
    for (const char* header : {"bearer sk-1", "Bearer  sk-1", "Bearer sk-1x", "Bearer sk-2", "sk-1"}) {
        EXPECT_EQ(get("/v1/models", {{"authorization", header}}).status, 401u) << header;
    }
    EXPECT_EQ(get("/v1/models", token).status, 200u);

    // CORS preflights are answered with or without the token, and they carry no request id.
    for (const auto& headers : {cv_testing::Headers{}, token}) {
        const auto preflight =
            cv_testing::http_request(port_, {.method = "OPTIONS", .target = "/v1/models", .headers = headers});
        EXPECT_EQ(preflight.status, 200u);
        EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,OPTIONS");
        EXPECT_FALSE(preflight.header("x-request-id"));
    }
}

TEST_F(Serving, RequestIdsMethodsAndTheAccessEvent)
{
    // The origin " * " is given with spaces and comes back as "*".
    ASSERT_TRUE(start({.args = {"--cors-origin", " * "}}));
    const auto kept = get("/v1/models", {{"x-request-id", "abc"}});
    EXPECT_EQ(kept.header("x-request-id"), "abc");
    EXPECT_EQ(kept.header("access-control-allow-origin"), "*");

    // Blank and non-ASCII ids are replaced by a generated one of 36 characters: "req_" plus 32
    // more.
    for (const char* unusable : {"   ", "caf\xc3\xa9"}) {
        const auto replaced = get("/v1/models", {{"x-request-id", unusable}}).header("x-request-id").value_or("");
        EXPECT_EQ(replaced.size(), 36u) << unusable;
        EXPECT_TRUE(replaced.starts_with("req_"));
    }

    // A POST on a GET-only route gets 405 with its Allow list, and the CORS header still applies.
    const auto wrong_method = cv_testing::http_request(port_, {.method = "POST", .target = "/v1/models", .body = "{}"});
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_EQ(wrong_method.header("allow"), "GET,HEAD");
    EXPECT_EQ(wrong_method.header("access-control-allow-origin"), "*");

    // HEAD reports the GET body's length but sends no body.
    const auto head = cv_testing::http_request(port_, {.method = "HEAD", .target = "/health"});
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-length"), std::to_string(health_body.size()));
    EXPECT_EQ(head.body, "");

    get("/missing", {{"x-request-id", "lost-1"}});
    // Both the kept id and a 404's id show up in the access log.
    EXPECT_TRUE(daemon_->wait_for_log(
        R"( INFO cv_api::access: [api] request request_id="abc" method=GET path="/v1/models" status=200 duration_ms=)"));
    EXPECT_TRUE(daemon_->wait_for_log(
        R"(cv_api::access: [api] request request_id="lost-1" method=GET path="/missing" status=404 duration_ms=)"));
}

// With 2 requests per minute, the 401 and the health check do not spend the budget. The two
// admitted token requests spend it all, so the third gets 429, still with a request id, while
// health keeps answering.
TEST_F(Serving, RateLimitCountsAdmittedGuardedRequestsOnly)
{
    ASSERT_TRUE(start({.args = {"--requests-per-minute", "2", "--api-key", "sk-1"}}));
    const cv_testing::Headers token = {{"authorization", "Bearer sk-1"}};
    EXPECT_EQ(get("/v1/models").status, 401u);  // not counted
    EXPECT_EQ(get("/health").status, 200u);     // not counted
    EXPECT_EQ(get("/v1/models", token).status, 200u);
    EXPECT_EQ(get("/v1/status", token).status, 200u);
    const auto third = get("/v1/models", token);
    EXPECT_EQ(third.status, 429u);
    EXPECT_EQ(
        third.body,
        R"({"error":{"message":"request rate limit exceeded","type":"rate_limit_error","code":"rate_limit_exceeded"}})");
    EXPECT_TRUE(third.header("x-request-id"));
    EXPECT_EQ(get("/health").status, 200u);
}

TEST_F(Serving, IdleConnectionsDoNotKeepOthersOut)
{
    ASSERT_TRUE(start());
    boost::asio::io_context io;
    std::list<boost::asio::ip::tcp::socket> idle;
    // A thousand connections that send nothing are held open while health is asked.
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back(io).connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_});
    }
    EXPECT_EQ(get("/health").body, health_body);
}

TEST_F(Serving, TheLibraryDefaultIsUsedAndRecorded)
{
    cv_models::ModelRegistry library(home_.models_dir());
    const auto imported = library.import_model(model_, std::string("Tiny"), true);
    ASSERT_TRUE(imported) << imported.error().message();

    // Started without --model, the daemon serves the library's default model and writes its path
    // and id into config.json.
    ASSERT_TRUE(start({.args = {"--model-id", "ignored"}, .with_model = false}));
    EXPECT_NE(get("/v1/models").body.find("\"id\":\"" + imported->id + "\""), std::string::npos);
    const auto config = cv_common::read_file(home_.config_file()).value();
    EXPECT_NE(config.find("\"model_path\": \"" + imported->path + "\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"default_model_id\": \"" + imported->id + "\""), std::string::npos) << config;
}

// The first run pins the model given on the command line; a default chosen
// through the API afterwards, by import or by choice, is what later starts serve.
TEST_F(Serving, ADefaultChosenThroughTheApiIsServedAtOnceAndFromTheNextStart)
{
    const auto post = [&](std::string target, std::string body) {
        return cv_testing::http_request(port_, {.method = "POST",
                                                .target = std::move(target),
                                                .headers = {{"content-type", "application/json"}},
                                                .body = std::move(body)});
    };
    const auto served_id = [&] {
        const auto status = get("/v1/status").body;
        const auto at = status.find(R"("model_id":")");
        // 12 is the length of `"model_id":"`. A status without it returns the whole body, so the
        // mismatch shows in the failure message.
        return at == std::string::npos ? status : status.substr(at + 12, status.find('"', at + 12) - at - 12);
    };
    const auto config = [&] { return cv_common::read_file(home_.config_file()).value(); };

    ASSERT_TRUE(start());
    const auto first = post("/v1/model-library/import", R"({"path":")" + model_.string() + R"(","name":"First"})");
    ASSERT_EQ(first.status, 200u) << first.body;
    const auto second = post("/v1/model-library/import",
                             R"({"path":")" + model_.string() + R"(","name":"Second","set_default":false})");
    ASSERT_EQ(second.status, 200u) << second.body;
    // The first import became the library's default on its own.
    EXPECT_NE(config().find(R"("default_model_id": "first")"), std::string::npos) << config();
    // The recorded path is the library's copy in the models directory, not the imported file.
    EXPECT_NE(config().find((home_.models_dir() / "first.gguf").string()), std::string::npos) << config();
    EXPECT_EQ(served_id(), "first");  // served from the next request on

    // An empty POST to a model's default route moves both the path and the id in config.json to
    // that model.
    ASSERT_EQ(post("/v1/model-library/second/default", "").status, 200u);
    EXPECT_NE(config().find(R"("model_path": ")" + (home_.models_dir() / "second.gguf").string() + "\""),
              std::string::npos)
        << config();
    EXPECT_NE(config().find(R"("default_model_id": "second")"), std::string::npos) << config();

    daemon_.reset();
    // Restarted without a model, the daemon serves the default chosen through the API.
    ASSERT_TRUE(start({.with_model = false}));
    EXPECT_EQ(served_id(), "second");
}

TEST_F(Serving, StartupFailures)
{
    const auto run = [&](std::vector<std::string> args) {
        // HOME points at the fixture's home, and CV_API_KEY is removed from the environment.
        return cv_testing::run_to_exit(CORVANE_DAEMON_PATH, args,
                                       {{"HOME", home_.path().string()}, {"CV_API_KEY", std::nullopt}});
    };
    const auto no_model = run({"--port", "0"});
    EXPECT_EQ(no_model.status, 1);
    EXPECT_EQ(no_model.err, "Error: --model is required when no default model exists in the model library\n");
    // The config file is written even by a start that fails for lack of a model.
    EXPECT_TRUE(std::filesystem::exists(home_.config_file()));

    boost::asio::io_context io;
    // A listening acceptor holds the port, so the daemon's bind on it must fail.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::string port = std::to_string(taken.local_endpoint().port());
    const auto in_use = run({"--port", port, "--model", model_.string()});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_TRUE(
        in_use.err.starts_with("Error: failed to bind daemon server to 127.0.0.1:" + port + "\n\nCaused by:\n    "))
        << in_use.err;
}

// A model that cannot be loaded says why, with what llama.cpp found.
TEST_F(Serving, AModelThatCannotBeLoadedSaysWhy)
{
    const auto page = home_.path() / "page.gguf";
    // A file that starts like an HTML page, not a GGUF header.
    std::ofstream(page, std::ios::binary) << "<!DOCTYPE html>\n<title>Sign in</title>";
    const std::pair<std::string, std::string> cases[] = {
        {page.string(), "invalid magic characters: '<!DO', expected 'GGUF'"},
        {(home_.path() / "missing.gguf").string(), "No such file or directory"},
    };
    for (const auto& [path, reason] : cases) {
        const auto failed = cv_testing::run_to_exit(CORVANE_DAEMON_PATH, {"--port", "0", "--model", path},
                                                    {{"HOME", home_.path().string()}});
        EXPECT_EQ(failed.status, 1);
        EXPECT_TRUE(failed.err.starts_with("Error: failed to load GGUF model: " + path + "\n\nCaused by:\n"))
            << failed.err;
        EXPECT_NE(failed.err.find(reason), std::string::npos) << failed.err;
    }
    // A path that names no file is refused before config.json records it, so
    // the next start does not fail the same way.
    const auto config = cv_common::read_file(home_.config_file());
    // Passes when config.json is absent or does not mention the missing path.
    EXPECT_TRUE(!config || config->find("missing.gguf") == std::string::npos) << *config;
}

// The startup line names the port the system chose; the status answer too,
// while config.json keeps the port it had.
TEST_F(Serving, PortZeroServesOnAFreePortThatTheStartupLineNames)
{
    ASSERT_TRUE(start());
    ASSERT_NE(port_, 0);
    const auto status = get("/v1/status");
    EXPECT_NE(status.body.find("\"endpoint\":\"http://127.0.0.1:" + std::to_string(port_) + "\""), std::string::npos)
        << status.body;
    // config.json keeps its own recorded port, not the one the system chose for this run.
    EXPECT_NE(cv_common::read_file(home_.config_file()).value().find("\"port\": 38180,"), std::string::npos);
}

}  // namespace
