// Hostile and broken bodies against every endpoint that reads JSON, on the real
// daemon: each gets an enveloped error from its table (or, for a mutation that
// happens to stay valid, a normal answer), never a 500, a hang or a crash.
#include "daemon_test.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using cv_testing::HttpResponse;

struct JsonEndpoint {
    std::string target;
    // A body the endpoint accepts, every value of which can be swapped; it
    // fails cheaply further on (an unreachable URL, a missing file or id) or
    // asks for one token.
    std::string valid_body;
    std::vector<std::string> keys;
    std::string code_for_413;
};

const std::vector<JsonEndpoint> endpoints = {
    {"/v1/chat/completions",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"max_tokens":1,"stream":false})",
     {"model", "messages", "temperature", "max_tokens", "stream"},
     "request_too_large"},
    {"/v1/model-library/import",
     R"({"path":"/nonexistent/a.gguf","name":"n","set_default":false})",
     {"path", "name", "set_default"},
     "invalid_json"},
    {"/v1/model-library/download",
     R"({"url":"x","name":"n","set_default":false})",
     {"url", "name", "set_default"},
     "invalid_json"},
    {"/v1/model-library/no-such-id/rename", R"({"name":"n"})", {"name"}, "invalid_json"},
};

// Values of every JSON kind; each key accepts at most two of them (its own
// kind and, when optional, null).
const std::vector<std::string> values_of_every_kind = {"null", "true", "7", "-1", "1.5", R"("s")", "[]", "{}"};

// `body` with the value of its top-level `key` replaced by `value`.
std::string with_value(std::string body, const std::string& key, std::string_view value)
{
    const auto start = body.find("\"" + key + "\":") + key.size() + 3;
    std::size_t end = start;
    for (int depth = 0; end < body.size(); ++end) {
        const char c = body[end];
        if (c == '"') {
            end = body.find('"', end + 1);
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}' || c == ',') && depth == 0) {
            break;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return body.replace(start, end - start, value);
}

cv_common::json::Kind kind_of(std::string_view body, std::string_view key)
{
    const auto document = cv_common::json::parse(body);
    for (const auto& member : document->members) {
        if (member.key == key) return member.value.kind;
    }
    return cv_common::json::Kind::null;
}

class BadBodies : public e2e::DaemonTest {
protected:
    // A small context keeps the answers short: a body whose max_tokens is
    // null asks for the whole default budget.
    void SetUp() override { ASSERT_TRUE(start({.env = {{"CV_LLAMA_CONTEXT", "512"}, {"CV_LLAMA_PARALLEL", "1"}}})); }

    HttpResponse post(const JsonEndpoint& endpoint, std::string body) const
    {
        return send(e2e::json_post(endpoint.target, std::move(body)));
    }

    // An error answer: the envelope with type invalid_request_error and, for
    // a refused body, the body rule's code and message prefix.
    static void expect_refused(const HttpResponse& response, unsigned status, std::string_view code,
                               const std::string& what)
    {
        EXPECT_EQ(response.status, status) << what << "\n" << response.body;
        EXPECT_EQ(response.header("content-type"), "application/json") << what;
        const std::string prefix = R"({"error":{"message":"invalid JSON request body: )";
        EXPECT_TRUE(response.body.starts_with(prefix)) << what << "\n" << response.body;
        EXPECT_TRUE(response.body.ends_with(fmt::format(R"(","type":"invalid_request_error","code":"{}"}}}})", code)))
            << what << "\n"
            << response.body;
    }

    // Either a normal answer or an error from the endpoint's table.
    static void expect_answered(const HttpResponse& response, const std::string& what)
    {
        // 404: the rename's model that is not there.
        static const std::set<unsigned> allowed = {200, 400, 404, 413, 422};
        EXPECT_TRUE(allowed.contains(response.status)) << what << "\n" << response.status << " " << response.body;
        if (response.status == 200) return;
        const auto envelope = cv_common::json::parse(response.body);
        ASSERT_TRUE(envelope) << what << "\n" << response.body;
        EXPECT_TRUE(response.body.starts_with(R"({"error":{"message":")")) << what << "\n" << response.body;
    }
};

TEST_F(BadBodies, ValidBodiesPassTheBodyRule)
{
    for (const auto& endpoint : endpoints) expect_answered(post(endpoint, endpoint.valid_body), endpoint.target);
}

TEST_F(BadBodies, AWrongTypeAtEveryKeyIs422)
{
    for (const auto& endpoint : endpoints) {
        for (const auto& key : endpoint.keys) {
            const auto own_kind = kind_of(endpoint.valid_body, key);
            for (const auto& value : values_of_every_kind) {
                const std::string body = with_value(endpoint.valid_body, key, value);
                const auto response = post(endpoint, body);
                // Only a value of the key's own kind, or null, may pass.
                if (kind_of(body, key) == own_kind || value == "null") {
                    expect_answered(response, body);
                } else {
                    expect_refused(response, 422, "invalid_json", body);
                    EXPECT_NE(response.body.find(key + ": invalid"), std::string::npos) << response.body;
                }
            }
        }
    }
}

TEST_F(BadBodies, MalformedHugeDeepAndNonUtf8BodiesAreRefused)
{
    for (const auto& endpoint : endpoints) {
        const std::string& valid = endpoint.valid_body;
        for (std::size_t cut = 0; cut < valid.size(); ++cut) {
            expect_refused(post(endpoint, valid.substr(0, cut)), 400, "invalid_json", valid.substr(0, cut));
        }
        for (const auto& key : endpoint.keys) {
            for (const std::string& huge : {std::string("1e400"), std::string("-1e400"), std::string(300, '9')}) {
                expect_answered(post(endpoint, with_value(valid, key, huge)), key + " " + huge);
            }
        }
        expect_refused(post(endpoint, std::string(100000, '[') + std::string(100000, ']')), 400, "invalid_json",
                       "deep");
        expect_refused(post(endpoint, std::string(valid).insert(valid.find(":\"") + 2, "\xff\xfe")), 400,
                       "invalid_json", "invalid UTF-8");
        expect_refused(post(endpoint, R"({"x":")" + std::string(1 << 20, 'a') + R"("})"), 413, endpoint.code_for_413,
                       "1 MB string");
        expect_answered(
            post(endpoint, std::string(valid).insert(1, R"("pad":")" + std::string(1000000, 'a') + R"(",)")),
            "1 MB string within the limit");
    }
    expect_refused(post(endpoints[0], with_value(endpoints[0].valid_body, "max_tokens", "4294967296")), 422,
                   "invalid_json", "max_tokens beyond u32");
    expect_refused(post(endpoints[0], with_value(endpoints[0].valid_body, "temperature", "1e400")), 400, "invalid_json",
                   "a number beyond every float");
}

TEST_F(BadBodies, ANulInContentOrAfterTheDocumentIsTheClientsMistake)
{
    const JsonEndpoint& chat = endpoints[0];
    for (const char* stream : {"false", "true"}) {
        const std::string body = with_value(
            with_value(chat.valid_body, "messages", R"([{"role":"user","content":"a\u0000b"}])"), "stream", stream);
        const auto response = post(chat, body);
        EXPECT_EQ(response.status, 400u) << body;
        EXPECT_EQ(response.body, R"({"error":{"message":"message content must not contain a NUL character",)"
                                 R"("type":"invalid_request_error","code":"invalid_request"}})");
    }
    for (const auto& endpoint : endpoints) {
        const std::string body = endpoint.valid_body + std::string(1, '\0') + " }{";
        const auto response = post(endpoint, body);
        expect_refused(response, 400, "invalid_json", endpoint.target);
        EXPECT_NE(response.body.find("trailing characters at line 1 column"), std::string::npos) << response.body;
    }
}

TEST_F(BadBodies, RandomMutationsAreAnsweredFromTheTable)
{
    const std::uint32_t seed = std::random_device{}();
    std::mt19937 random(seed);
    const std::string alphabet = "{}[]\",:0123456789.eE+-truefalsn \\u\x7f\xc3\xa9\xff";
    for (int round = 0; round < 150; ++round) {
        const auto& endpoint = endpoints[random() % endpoints.size()];
        std::string body = endpoint.valid_body;
        for (int edits = 1 + random() % 4; edits > 0; --edits) {
            const std::size_t at = random() % (body.size() + 1);
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    body.insert(at, 1, c);
                    break;
                case 1:
                    if (at < body.size()) body.erase(at, 1);
                    break;
                default:
                    if (at < body.size()) body[at] = c;
                    break;
            }
        }
        expect_answered(post(endpoint, body), fmt::format("seed {} round {}: {}", seed, round, body));
    }
    EXPECT_EQ(send({.target = "/health"}).status, 200u);
}

}  // namespace
