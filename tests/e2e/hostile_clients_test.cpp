// What a hostile client or a web page can send to the real daemon on its
// default loopback address without a key: odd strings, paths that name other
// files than they seem to, and cross-site requests. None may damage the
// library or copy a file the user did not ask for.
#include "daemon_test.hpp"

#include "cv_common/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace json = cv_common::json;
using e2e::json_post;

std::vector<std::string> folder_files(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class HostileClients : public e2e::DaemonTest {
protected:
    void SetUp() override { ASSERT_TRUE(start()); }

    // Imports the tiny model and returns the new entry's id.
    std::string import_model()
    {
        const auto imported = send(json_post("/v1/model-library/import", R"({"path":")" + model_.string() + R"("})"));
        EXPECT_EQ(imported.status, 200u) << imported.body;
        return e2e::member(json::parse(imported.body).value_or(json::Value{}), "id").text;
    }

    // The listing answers and the manifest on disk reads back.
    void expect_library_readable(const std::string& what)
    {
        const auto listed = send({.target = "/v1/model-library"});
        EXPECT_EQ(listed.status, 200u) << what << "\n" << listed.body;
        const auto manifest = cv_common::read_file(home_.models_dir() / "models.json");
        ASSERT_TRUE(manifest) << what;
        EXPECT_TRUE(json::parse(*manifest)) << what;
    }
};

TEST_F(HostileClients, LoneSurrogatesNeverReachTheLibrary)
{
    const std::string id = import_model();
    const std::string model = model_.string();
    const std::pair<std::string, std::string> requests[] = {
        {"/v1/model-library/" + id + "/rename", R"({"name":"\udc00"})"},
        {"/v1/model-library/" + id + "/rename", R"({"name":"ok \ud800 then"})"},
        {"/v1/model-library/import", R"({"path":")" + model + R"(","name":"\udfff"})"},
        {"/v1/model-library/download", R"({"url":"http://127.0.0.1:1/m.gguf","name":"\udc00"})"},
        {"/v1/model-library/download", R"({"url":"http://127.0.0.1:1/\udc00.gguf"})"},
    };
    for (const auto& [target, body] : requests) {
        const auto refused = send(json_post(target, body));
        EXPECT_EQ(refused.status, 400u) << body << "\n" << refused.body;
        EXPECT_TRUE(refused.body.starts_with(R"({"error":{"message":"invalid JSON request body: Failed to parse)"))
            << refused.body;
        EXPECT_TRUE(refused.body.ends_with(R"(","type":"invalid_request_error","code":"invalid_json"}})"))
            << refused.body;
        expect_library_readable(body);
    }
    // A proper pair is one character and is kept.
    const auto renamed = send(json_post("/v1/model-library/" + id + "/rename", R"({"name":"\ud83d\ude00"})"));
    EXPECT_NE(renamed.body.find("\"name\":\"\xF0\x9F\x98\x80\""), std::string::npos) << renamed.body;
    expect_library_readable("pair");
}

TEST_F(HostileClients, ImportReadsOnlyTheFileItWasAskedFor)
{
    import_model();
    const fs::path fifo = home_.path() / "x.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto before = folder_files(home_.models_dir());
    const std::pair<std::string, std::string> cases[] = {
        {R"(/etc/passwd\u0000.gguf)", "model path must not contain a NUL character"},
        {(home_.config_file().string() + R"(\u0000.gguf)"), "model path must not contain a NUL character"},
        {fifo.string(), "model path is not a file: " + fifo.string()},
    };
    for (const auto& [path, message] : cases) {
        const auto refused = send(json_post("/v1/model-library/import", R"({"path":")" + path + R"("})"));
        EXPECT_EQ(refused.status, 400u) << path;
        EXPECT_EQ(refused.body, R"({"error":{"message":"failed to import model: )" + message +
                                    R"(","type":"invalid_request_error","code":"model_import_failed"}})");
    }
    EXPECT_EQ(folder_files(home_.models_dir()), before);
}

// Files named like models that are not: an answer saved as a file, a web
// page, random bytes. None is registered, none is copied, none becomes the
// default of the empty library.
TEST_F(HostileClients, ImportRefusesFilesThatAreNotModels)
{
    const auto before = folder_files(home_.models_dir());
    const std::pair<std::string, std::string> cases[] = {
        {"hello world", "not a GGUF file: it starts with `hello world`"},
        {"<!DOCTYPE html>\n<html></html>", "not a GGUF file: it starts with `<!DOCTYPE html>\\\\n`"},
        {"\x1b]52;c;aGk=\x07\xff\xfe", "not a GGUF file: it starts with `\\\\x1b]52;c;aGk=\\\\x07\\\\xff\\\\xfe`"},
    };
    for (const auto& [content, message] : cases) {
        const fs::path file = home_.path() / "not-a-model.gguf";
        std::ofstream(file, std::ios::binary) << content;
        const auto refused = send(json_post("/v1/model-library/import", R"({"path":")" + file.string() + R"("})"));
        EXPECT_EQ(refused.status, 400u) << message;
        EXPECT_EQ(refused.body, R"({"error":{"message":"failed to import model: )" + message +
                                    R"(","type":"invalid_request_error","code":"model_import_failed"}})");
    }
    EXPECT_EQ(send({.target = "/v1/model-library"}).body, R"({"object":"list","default_model_id":null,"data":[]})");
    EXPECT_EQ(folder_files(home_.models_dir()), before);
}

TEST_F(HostileClients, WebPagesCannotChangeTheLibrary)
{
    const std::string id = import_model();
    const fs::path file = home_.models_dir() / (id + ".gguf");
    ASSERT_TRUE(fs::exists(file));

    // What fetch(..., {method: "POST", mode: "no-cors"}) sends from any page.
    const auto removal = send({.method = "POST",
                               .target = "/v1/model-library/" + id + "/remove",
                               .headers = {{"origin", "http://evil.example"}, {"content-type", "text/plain"}},
                               .body = "x"});
    EXPECT_EQ(removal.status, 403u) << removal.body;
    EXPECT_TRUE(removal.header("x-request-id"));
    EXPECT_EQ(removal.body, R"({"error":{"message":"cross-origin request is not allowed","type":"permission_error",)"
                            R"("code":"origin_not_allowed"}})");
    EXPECT_TRUE(fs::exists(file));

    // A page on a rebinding domain that resolves to 127.0.0.1 names its domain.
    const auto rebound =
        send({.target = "/v1/model-library", .headers = {{"host", "evil.example:" + std::to_string(port_)}}});
    EXPECT_EQ(rebound.status, 403u) << rebound.body;
    EXPECT_NE(rebound.body.find("host_not_allowed"), std::string::npos);

    // curl and the SDKs send no origin and a loopback host.
    const auto listed =
        send({.target = "/v1/model-library", .headers = {{"host", "localhost:" + std::to_string(port_)}}});
    EXPECT_EQ(listed.status, 200u);
    EXPECT_NE(listed.body.find("\"id\":\"" + id + "\""), std::string::npos);
    EXPECT_EQ(send(json_post("/v1/model-library/" + id + "/remove", "")).status, 200u);
    EXPECT_FALSE(fs::exists(file));
}

// A second Host or Origin cannot hide behind a first one that passes.
TEST_F(HostileClients, RepeatedHostOrOriginHeadersAreRefused)
{
    const std::string id = import_model();
    const fs::path file = home_.models_dir() / (id + ".gguf");
    const std::string local = "localhost:" + std::to_string(port_);
    const std::string remove = "/v1/model-library/" + id + "/remove";
    const struct {
        cv_testing::HttpRequest request;
        unsigned status;
        std::string_view code;
    } cases[] = {
        {{.target = "/v1/model-library", .headers = {{"host", local}, {"host", "evil.example"}}},
         400,
         "invalid_request"},
        {{.target = "/v1/model-library", .headers = {{"host", local}, {"host", local}}}, 400, "invalid_request"},
        {{.method = "POST",
          .target = remove,
          .headers = {{"origin", "http://" + local}, {"origin", "http://evil.example"}},
          .body = ""},
         403,
         "origin_not_allowed"},
    };
    for (const auto& [request, status, code] : cases) {
        const auto refused = send(request);
        EXPECT_EQ(refused.status, status) << refused.body;
        EXPECT_NE(refused.body.find(fmt::format(R"("code":"{}")", code)), std::string::npos) << refused.body;
    }
    EXPECT_TRUE(fs::exists(file));
    // One of each still passes, and the daemon serves on.
    const auto removed =
        send({.method = "POST", .target = remove, .headers = {{"origin", "http://" + local}}, .body = ""});
    EXPECT_EQ(removed.status, 200u) << removed.body;
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
