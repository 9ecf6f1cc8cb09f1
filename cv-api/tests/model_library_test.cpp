// The model library endpoints through a real server over a library in a fresh
// folder: their bodies, codes and messages, and the lenient removal body.
#include "cv_testing/gguf_bytes.hpp"
#include "cv_testing/http_client.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using cv_api::testing::error_json;
using cv_testing::HttpRequest;

// Each test gets its own ScriptedServer, whose model library lives in a fresh temporary folder,
// and a separate temporary folder for source files. The server runs an empty Script, since none of
// these endpoints generate anything.
class ModelLibraryEndpoints : public ::testing::Test {
protected:
    // A content type of std::nullopt sends no content-type header at all, which is how the failure
    // tests provoke 415. The body optional is handed to the client unchanged.
    cv_testing::HttpResponse post(std::string target, std::optional<std::string> body,
                                  std::optional<std::string> content_type = "application/json")
    {
        HttpRequest request{.method = "POST", .target = std::move(target), .headers = {}, .body = std::move(body)};
        // The header is added only when a type was given.
        if (content_type) request.headers.emplace_back("content-type", *content_type);
        return cv_testing::http_request(server_.port(), request);
    }

    cv_testing::HttpResponse list()
    {
        // Only the target is set; every other field keeps HttpRequest's defaults.
        return cv_testing::http_request(server_.port(), {.target = "/v1/model-library"});
    }

    fs::path source_file(const std::string& name)
    {
        // The file sits in the sources folder, outside the library, so an import has a real file
        // to copy from.
        const fs::path path = sources_.path() / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << cv_testing::gguf_bytes();
        return path;
    }

    // Imports a source file and returns the new entry's id.
    std::string import(const std::string& file_name)
    {
        const auto response =
            post("/v1/model-library/import", R"({"path":")" + source_file(file_name).string() + R"("})");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(response.status, 200u) << response.body;
        std::smatch id;
        // The id is the first field of the body; the capture is the text between the quotes after
        // {"id":". If the search fails, id[1] is an unmatched sub_match and converts to an empty
        // string.
        EXPECT_TRUE(std::regex_search(response.body, id, std::regex(R"re(^\{"id":"([^"]+)")re")));
        return id[1];
    }

    cv_testing::TemporaryDir sources_;
    // Members are destroyed in reverse order, so the server shuts down before the sources folder
    // is removed.
    cv_api::testing::ScriptedServer server_{{}};
};

TEST_F(ModelLibraryEndpoints, ListsAnEmptyLibraryAndRefusesADamagedOne)
{
    const auto empty = list();
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.header("content-type"), "application/json");
    EXPECT_EQ(empty.body, R"({"object":"list","default_model_id":null,"data":[]})");

    fs::create_directories(server_.models_dir());
    // A models.json that is not JSON makes the listing fail with 500. Only the prefix and suffix
    // are checked, because the middle carries the loader's own message.
    std::ofstream(server_.models_dir() / "models.json") << "{not json";
    const auto damaged = list();
    EXPECT_EQ(damaged.status, 500u);
    EXPECT_TRUE(damaged.body.starts_with(R"({"error":{"message":"failed to load model library: )")) << damaged.body;
    EXPECT_TRUE(damaged.body.ends_with(R"(","type":"server_error","code":"model_library_unavailable"}})"))
        << damaged.body;
}

TEST_F(ModelLibraryEndpoints, ImportsCopyIntoTheLibrary)
{
    // The space and capitals show how names are derived: "Tiny Chat.gguf" becomes id "tiny-chat"
    // and file "tiny-chat.gguf", while the display name stays "Tiny Chat".
    const fs::path source = source_file("Tiny Chat.gguf");
    // A null name is accepted as if the field were absent, and set_default makes the new entry the
    // default.
    const auto imported =
        post("/v1/model-library/import", R"({"path":")" + source.string() + R"(","name":null,"set_default":true})");
    ASSERT_EQ(imported.status, 200u) << imported.body;
    EXPECT_EQ(imported.header("content-type"), "application/json");
    const std::string copy = (server_.models_dir() / "tiny-chat.gguf").string();
    // The path and size are matched exactly, the size being the length of the GGUF test bytes; the
    // two timestamps are matched only as non-empty strings.
    EXPECT_TRUE(std::regex_match(
        imported.body, std::regex(R"(\{"id":"tiny-chat","name":"Tiny Chat","file_name":"tiny-chat.gguf","path":")" +
                                  copy + R"(","size_bytes":)" + std::to_string(cv_testing::gguf_bytes().size()) +
                                  R"(,"source_url":null,"format":"gguf",)"
                                  R"("created_at":"[^"]+","updated_at":"[^"]+"\})")))
        << imported.body;
    // Import copies rather than moves: the library file and the source both exist afterwards.
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(source));
    // The listing embeds exactly the body the import returned, so an entry is serialized the same
    // way in both answers.
    EXPECT_EQ(list().body, R"({"object":"list","default_model_id":"tiny-chat","data":[)" + imported.body + "]}");
}

TEST_F(ModelLibraryEndpoints, FailuresCarryTheirEndpointsCodeAndMessage)
{
    // A path inside the sources folder that was never written.
    const std::string missing = (sources_.path() / "gone.gguf").string();
    const struct {
        std::string target;
        std::string body;
        unsigned status;
        std::string expected;
    } cases[] = {
        {"/v1/model-library/import", R"({"path":")" + missing + R"("})", 400,
         error_json("failed to import model: model path does not exist: " + missing, "invalid_request_error",
                    "model_import_failed")},
        {"/v1/model-library/import", "{}", 422,
         error_json(
             "invalid JSON request body: Failed to deserialize the JSON body into the target type: missing field "
             "`path` at line 1 column 2",
             "invalid_request_error", "invalid_json")},
        {"/v1/model-library/import", R"({"path":"a.gguf","set_default":"true"})", 422,
         error_json("invalid JSON request body: Failed to deserialize the JSON body into the target type: set_default: "
                    "invalid type: string \"true\", expected a boolean at line 1 column 37",
                    "invalid_request_error", "invalid_json")},
        {"/v1/model-library/nope/rename", R"({"name":"x"})", 404,
         error_json("failed to rename model: model not found: nope", "invalid_request_error", "model_rename_failed")},
        {"/v1/model-library/nope/default", "", 404,
         error_json("failed to set default model: model not found: nope", "invalid_request_error",
                    "model_default_failed")},
        {"/v1/model-library/n%C3%B6pe/remove", "", 404,
         error_json("failed to remove model: model not found: n\u00f6pe", "invalid_request_error",
                    "model_remove_failed")},
    };
    // Each case must come back with exactly its status and error envelope. The JSON rejections
    // carry the deserializer's own text, with its line and column. The percent-encoded id is
    // decoded before lookup, as the expected message shows.
    for (const auto& [target, body, status, expected] : cases) {
        const auto response = post(target, body);
        EXPECT_EQ(response.status, status) << target << " " << body;
        EXPECT_EQ(response.body, expected);
    }
    // With no content type the import is refused with 415 before its body is looked at.
    const auto no_type = post("/v1/model-library/import", "{}", std::nullopt);
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(no_type.body,
              error_json("invalid JSON request body: Expected request with `Content-Type: application/json`",
                         "invalid_request_error", "invalid_json"));
    // None of these failures left an entry behind.
    EXPECT_EQ(list().body, R"({"object":"list","default_model_id":null,"data":[]})");
}

TEST_F(ModelLibraryEndpoints, RenameAndDefaultChangeOnlyTheirEntry)
{
    const std::string first = import("first.gguf");
    const std::string second = import("second.gguf");
    // A snapshot used to show that the refused calls below change nothing.
    const std::string before = list().body;

    // A rename body without a name gives 422, and a valid body without a content type gives 415.
    EXPECT_EQ(post("/v1/model-library/" + second + "/rename", "{}").status, 422u);
    EXPECT_EQ(post("/v1/model-library/" + second + "/rename", R"({"name":"x"})", std::nullopt).status, 415u);
    EXPECT_EQ(list().body, before);

    // Surrounding spaces are trimmed: "  Second Best " is stored as "Second Best".
    const auto renamed = post("/v1/model-library/" + second + "/rename", R"({"name":"  Second Best "})");
    EXPECT_EQ(renamed.status, 200u);
    EXPECT_NE(renamed.body.find(R"("id":")" + second + R"(","name":"Second Best")"), std::string::npos) << renamed.body;

    // A body sent to the default endpoint is not read.
    const auto made_default = post("/v1/model-library/" + second + "/default", "not json", "text/plain");
    // The text/plain body is accepted, so this endpoint never parses its body.
    EXPECT_EQ(made_default.status, 200u);
    // Everything before updated_at must equal the rename's answer, created_at included; only
    // updated_at may differ.
    EXPECT_EQ(made_default.body, renamed.body.substr(0, renamed.body.find(R"("updated_at")")) +
                                     made_default.body.substr(made_default.body.find(R"("updated_at")")));
    // The default moved to the second entry, and the first is still listed.
    EXPECT_NE(list().body.find(R"("default_model_id":")" + second + "\""), std::string::npos);
    EXPECT_NE(list().body.find(first), std::string::npos);
}

TEST_F(ModelLibraryEndpoints, EveryChangeTakesAnIdOrANameAndRefusesANameSeveralModelsHold)
{
    const std::string first = import("first.gguf");
    const std::string second = import("second.gguf");
    // The uppercase "FIRST" still finds the entry imported from first.gguf, so lookups ignore
    // case.
    EXPECT_EQ(post("/v1/model-library/FIRST/rename", R"({"name":"Twin"})").status, 200u);
    EXPECT_EQ(post("/v1/model-library/" + second + "/rename", R"({"name":"Twin"})").status, 200u);
    // Both entries are now named Twin, so "twin" matches both. Each change is refused with 409,
    // and the message lists the matching ids in library order.
    for (const char* change : {"rename", "default", "remove"}) {
        const auto refused = post(std::string("/v1/model-library/twin/") + change, R"({"name":"x"})");
        EXPECT_EQ(refused.status, 409u) << change;
        EXPECT_NE(refused.body.find("model name 'twin' matches several models: " + first + ", " + second),
                  std::string::npos)
            << refused.body;
    }
    // Once the first entry is renamed, "twin" names only the second, so setting the default by
    // that name succeeds.
    EXPECT_EQ(post("/v1/model-library/" + first + "/rename", R"({"name":"Solo"})").status, 200u);
    EXPECT_EQ(post("/v1/model-library/twin/default", "").status, 200u);
    EXPECT_NE(list().body.find(R"("default_model_id":")" + second + "\""), std::string::npos);
    // Removal also resolves by name: "solo" is the first entry.
    EXPECT_EQ(post("/v1/model-library/solo/remove", "").status, 200u);
    EXPECT_EQ(list().body.find(first), std::string::npos);
}

TEST_F(ModelLibraryEndpoints, RemovalDeletesTheFileUnlessTheBodySaysOtherwise)
{
    // A missing body, an empty non-JSON body, and JSON without delete_file all delete the file;
    // only an explicit false keeps it.
    const struct {
        std::optional<std::string> body;
        std::optional<std::string> content_type;
        bool file_kept;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {"", "text/plain", false},
        {"{}", "application/json", false},
        {R"({"delete_file":false})", "application/json", true},
    };
    for (const auto& [body, content_type, file_kept] : cases) {
        // Each round imports the same source again. The previous round removed the entry and its
        // file, so the id repeats.
        const std::string id = import("model.gguf");
        const auto response = post("/v1/model-library/" + id + "/remove", body, content_type);
        EXPECT_EQ(response.status, 200u) << body.value_or("no body");
        EXPECT_TRUE(response.body.starts_with(R"({"id":")" + id + "\""));
        // The library file is the id with a .gguf extension, as in the tiny-chat import above.
        const fs::path file = server_.models_dir() / (id + ".gguf");
        EXPECT_EQ(fs::exists(file), file_kept) << body.value_or("no body");
        // Clears a kept file so the next round starts with an empty folder.
        fs::remove(file);
        // The entry is gone in every case, whether or not its file was kept.
        EXPECT_EQ(list().body, R"({"object":"list","default_model_id":null,"data":[]})");
    }
}

// The leniency covers only an absent body. A body that is present must carry the JSON content type
// and parse as {"delete_file": boolean}, or the removal fails and nothing changes.
TEST_F(ModelLibraryEndpoints, ARemoveBodyThatCannotBeReadRemovesNothing)
{
    const std::string id = import("model.gguf");
    const std::string listed = list().body;
    const struct {
        std::string body;
        std::optional<std::string> content_type;
        unsigned status;
        std::string message;
    } cases[] = {
        {R"({"delete_file":false})", std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
        {R"({"delete_file":false})", "application/x-www-form-urlencoded", 415,
         "Expected request with `Content-Type: application/json`"},
        {"not json", "application/json", 400,
         "Failed to parse the request body as JSON: expected value at line 1 column 2"},
        {R"({"delete_file":false,})", "application/json", 400,
         "Failed to parse the request body as JSON: key must be a string at line 1 column 22"},
        {R"({"delete_file":"false"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: delete_file: invalid type: string \"false\", "
         "expected a boolean at line 1 column 22"},
        {R"({"delete_file":0})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: delete_file: invalid type: integer `0`, expected a "
         "boolean at line 1 column 16"},
    };
    // The wrong content type gives 415, a parse failure gives 400, and a wrong field type gives
    // 422, each under the invalid_json code.
    for (const auto& [body, content_type, status, message] : cases) {
        const auto response = post("/v1/model-library/" + id + "/remove", body, content_type);
        EXPECT_EQ(response.status, status) << body;
        EXPECT_EQ(response.body,
                  error_json("invalid JSON request body: " + message, "invalid_request_error", "invalid_json"))
            << body;
    }
    // Neither the entry nor its file was touched by any refused removal.
    EXPECT_EQ(list().body, listed);
    EXPECT_TRUE(fs::exists(server_.models_dir() / (id + ".gguf")));
}

}  // namespace
