// The JSON-body rule through a real server: the order of its checks, its
// statuses and texts, and the size limit while the body is read.
#include "cv_testing/http_client.hpp"
#include "policy/request_body.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

namespace {

using cv_api::http::verb;
using cv_testing::HttpRequest;

// Decoding target: name is required, count may be absent.
struct Greeting {
    std::string name;
    std::optional<std::uint32_t> count;
};

// Hooks Greeting into decode_object, which is given "struct Greeting" as the type name.
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path, Greeting& out)
{
    return cv_common::json::decode_object(
        value, path, "struct Greeting",
        {cv_common::json::required("name", out.name), cv_common::json::optional("count", out.count)});
}

boost::asio::awaitable<cv_api::Response> greet(const cv_api::ApiState&, cv_api::Request& request)
{
    // read_json_body yields either a Greeting or an error that invalid_json_body turns into a
    // response.
    auto greeting = co_await cv_api::read_json_body<Greeting>(request);
    if (!greeting) co_return cv_api::invalid_json_body(greeting.error());
    co_return cv_api::json_response(cv_api::http::status::ok, "\"" + greeting->name + "\"");
}

class JsonBody : public ::testing::Test {
protected:
    JsonBody()
    {
        cv_config::EngineConfig config;
        // A 16-byte limit keeps the size cases short; the limit tests below sit on either side of
        // it.
        config.max_request_bytes = 16;
        cv_api::Router router;
        router.add(verb::post, "/greet", greet);
        // pool_ is declared before server_, so it is built before the server uses it and destroyed
        // after it.
        server_.emplace(std::make_shared<cv_api::App>(cv_api::testing::state_with(config, pool_), std::move(router)));
    }

    // A nullopt content_type sends no content-type header at all.
    cv_testing::HttpResponse post(std::string body, std::optional<std::string> content_type = "application/json")
    {
        HttpRequest request{.method = "POST", .target = "/greet", .body = std::move(body)};
        if (content_type) request.headers.emplace_back("content-type", *content_type);
        return cv_testing::http_request(server_->port(), request);
    }

    boost::asio::thread_pool pool_{1};
    // Held in an optional so the server can be built in the constructor body once the router is
    // ready.
    std::optional<cv_api::testing::TestServer> server_;
};

TEST(JsonMediaType, AcceptsJsonAndItsSuffixOnly)
{
    // Matching ignores case and parameters and takes any type with a "+json" suffix.
    for (const char* accepted : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                                 "application/problem+json", "application/vnd.api+json;charset=\"utf-8\""}) {
        EXPECT_TRUE(cv_api::is_json_media_type(accepted)) << accepted;
    }
    // The refused list includes a bare suffix, a parameter without a value, and trailing text
    // after the type.
    for (const char* refused : {"", "text/json", "application/xml", "application/jsonx", "application/+json",
                                "application", "application/json; charset", "application/json garbage"}) {
        EXPECT_FALSE(cv_api::is_json_media_type(refused)) << refused;
    }
}

TEST_F(JsonBody, ChecksContentTypeThenSizeThenSyntaxThenShape)
{
    struct Case {
        std::string body;
        std::optional<std::string> content_type;
        unsigned status;
        std::string message;
    };
    const std::string prefix = "invalid JSON request body: ";
    // Each case gets past the checks before the one it fails. A missing or wrong type gives 415
    // before size is looked at, even on a 12-byte body. The 20-byte body gives 413 before parsing.
    // Broken syntax gives 400, and a wrong shape gives 422.
    const Case cases[] = {
        {R"({"name":"a"})", std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
        {R"({"name":"a"})", "text/json", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"name":"abcdefghi"})", "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {R"({"name":)", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"([1])", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"({})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
        {R"({"name":1})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: name: invalid type"},
    };
    for (const Case& c : cases) {
        const auto response = post(c.body, c.content_type);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(response.header("content-type"), "application/json");
        // find is used because the parse and shape messages may carry more detail after the given
        // text.
        EXPECT_NE(response.body.find(prefix + c.message), std::string::npos) << response.body;
        EXPECT_NE(response.body.find(R"("type":"invalid_request_error","code":"invalid_json")"), std::string::npos);
    }
}

TEST_F(JsonBody, BodyOfExactlyTheLimitIsRead)
{
    // {"name":"abcde"} is 9 + 5 + 2 = 16 bytes.
    EXPECT_EQ(post(R"({"name":"abcde"})").status, 200u);   // 16 bytes, the limit
    EXPECT_EQ(post(R"({"name":"abcdef"})").status, 413u);  // 17 bytes
}

TEST_F(JsonBody, ChunkedBodyOverTheLimitIsRefusedWhileRead)
{
    cv_testing::HttpConnection connection(server_->port());
    // Chunk sizes are hex: two chunks of 10 bytes. The total is 10 after the first, within the
    // limit, and 20 after the second, over 16.
    connection.send_raw(
        "POST /greet HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
        "a\r\n{\"name\":\"a\r\na\r\nbcdefgh\"}\r\n0\r\n\r\n");
    EXPECT_EQ(connection.read_response().status, 413u);
    // The rest of a refused body is never read, so the connection ends.
    EXPECT_TRUE(connection.closed_by_server());
}

// invalid_json_body takes an optional code. Here "request_too_large" replaces invalid_json while
// the message keeps its prefix.
TEST(JsonBodyCode, ChatMayReportTooLargeUnderItsOwnCode)
{
    const auto response = cv_api::invalid_json_body(
        {cv_api::http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"},
        "request_too_large");
    EXPECT_EQ(
        response.message.body(),
        R"({"error":{"message":"invalid JSON request body: Failed to buffer the request body: length limit exceeded","type":"invalid_request_error","code":"request_too_large"}})");
}

}  // namespace
