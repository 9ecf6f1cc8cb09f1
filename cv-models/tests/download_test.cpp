#include "cv_models/registry.hpp"
#include "cv_testing/http_test_server.hpp"
#include "library_fixture.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace cv_models {
namespace {

using cv_testing::HttpTestServer;
using cv_testing::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Stage = ModelTransferStage;

ModelTransferProgress progress(Stage stage, std::uint64_t bytes, std::optional<std::uint64_t> total)
{
    return {.stage = stage, .bytes_transferred = bytes, .total_bytes = total};
}

// The progress records of one download, safe to read while it runs.
class ProgressLog {
public:
    TransferProgress callback()
    {
        return [this](ModelTransferProgress record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        };
    }
    std::vector<ModelTransferProgress> records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    std::vector<Stage> stages() const
    {
        std::vector<Stage> out;
        for (const auto& record : records()) out.push_back(record.stage);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ModelTransferProgress> records_;
};

class Download : public testing::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        registry_.emplace(models_dir());
    }

    Result<ManagedModel> download(const std::string& url, std::optional<std::string> name = std::nullopt,
                                  bool set_default = false)
    {
        log_.clear();
        return registry_->download_model(url, name, set_default, log_.callback());
    }

    HttpTestServer server_;
    std::optional<ModelRegistry> registry_;
    ProgressLog log_;
};

TEST_F(Download, StreamsTheBodyIntoTheLibraryWithAProgressRecordPerChunk)
{
    server_.script("/files/Tiny-Model.gguf", {.pieces = {"GGUF", "-body-", "end"}});
    const auto url = server_.url("/files/Tiny-Model.gguf");

    const auto model = download(url);

    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(model->id, "tiny-model");
    EXPECT_EQ(model->name, "Tiny-Model");
    EXPECT_EQ(model->file_name, "tiny-model.gguf");
    EXPECT_EQ(model->path, (models_dir() / "tiny-model.gguf").string());
    EXPECT_EQ(model->size_bytes, 13u);
    EXPECT_EQ(model->source_url, url);
    EXPECT_EQ(model->created_at, model->updated_at);
    EXPECT_EQ(read_text(model->path), "GGUF-body-end");
    EXPECT_THAT(library_files(), ElementsAre("models.json", "tiny-model.gguf"));

    const auto records = log_.records();
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records.front(), progress(Stage::preparing, 0, std::nullopt));
    EXPECT_EQ(records[records.size() - 2], progress(Stage::finalizing, 13, 13));
    EXPECT_EQ(records.back(), progress(Stage::complete, 13, 13));
    for (std::size_t i = 1; i + 2 < records.size(); ++i) {
        EXPECT_EQ(records[i].stage, Stage::transferring);
        EXPECT_EQ(records[i].total_bytes, 13u);
        EXPECT_GT(records[i].bytes_transferred, records[i - 1].bytes_transferred);
    }
    EXPECT_EQ(records[records.size() - 3].bytes_transferred, 13u);

    const auto library = registry_->list();
    ASSERT_TRUE(library);
    EXPECT_EQ(library->default_model_id, "tiny-model");
    EXPECT_THAT(library->data, ElementsAre(*model));
}

TEST_F(Download, SendsOnlyAcceptAndNoUserAgent)
{
    server_.script("/m.gguf", {.pieces = {"GGUF"}});
    ASSERT_TRUE(download(server_.url("/m.gguf")));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/m.gguf");
    EXPECT_EQ(requests[0].headers.at("accept"), "*/*");
    EXPECT_FALSE(requests[0].headers.contains("user-agent"));
    EXPECT_FALSE(requests[0].headers.contains("accept-encoding"));
    EXPECT_FALSE(requests[0].headers.contains("range"));
}

TEST_F(Download, ChunkedBodyHasNoTotalAndEmptyBodyNoTransfer)
{
    server_.script("/chunked.gguf", {.pieces = {"GG", "UF", "!"}, .chunked = true});
    server_.script("/empty.gguf", {});

    const auto chunked = download(server_.url("/chunked.gguf"));
    ASSERT_TRUE(chunked) << chunked.error().message();
    EXPECT_EQ(chunked->size_bytes, 5u);
    for (const auto& record : log_.records()) EXPECT_EQ(record.total_bytes, std::nullopt);
    EXPECT_EQ(log_.records().back(), progress(Stage::complete, 5, std::nullopt));

    const auto empty = download(server_.url("/empty.gguf"));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->size_bytes, 0u);
    EXPECT_THAT(log_.records(), ElementsAre(progress(Stage::preparing, 0, std::nullopt),
                                            progress(Stage::finalizing, 0, 0), progress(Stage::complete, 0, 0)));
}

TEST_F(Download, FailedStatusFailsAfterPreparingAndTouchesNothing)
{
    struct Case {
        unsigned status;
        std::string message;
    };
    server_.script("/gone.gguf", {.status = 503, .pieces = {"try later"}});
    const std::vector<Case> cases = {
        {404, "HTTP status client error (404 Not Found) for url (" + server_.url("/missing.gguf") + ")"},
        {503, "HTTP status server error (503 Service Unavailable) for url (" + server_.url("/gone.gguf") + ")"},
    };
    ASSERT_TRUE(registry_->save_manifest({}));
    const auto manifest_before = read_text(registry_->manifest_path());
    for (const auto& c : cases) {
        const auto url = c.status == 404 ? server_.url("/missing.gguf") : server_.url("/gone.gguf");
        const auto failed = download(url);
        ASSERT_FALSE(failed) << c.status;
        EXPECT_EQ(failed.error().message(), c.message);
        EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing));
    }
    EXPECT_THAT(library_files(), ElementsAre("models.json"));
    EXPECT_EQ(read_text(registry_->manifest_path()), manifest_before);
}

TEST_F(Download, FollowsRedirectsOnlyToHttpAndAtMostTen)
{
    server_.script("/start.gguf", {.status = 302, .headers = {{"location", "/moved/once"}}});
    server_.script("/moved/once", {.status = 301, .headers = {{"location", server_.url("/final.bin")}}});
    server_.script("/final.bin", {.pieces = {"GGUF redirected"}});
    for (int i = 0; i < 11; ++i) {
        server_.script(fmt::format("/loop{}", i), {.status = 307, .headers = {{"location", fmt::format("/loop{}", i + 1)}}});
    }
    server_.script("/loop11", {.pieces = {"never reached"}});
    server_.script("/to-file", {.status = 302, .headers = {{"location", "file:///etc/passwd"}}});

    const auto redirected = download(server_.url("/start.gguf"));
    ASSERT_TRUE(redirected) << redirected.error().message();
    EXPECT_EQ(read_text(redirected->path), "GGUF redirected");
    EXPECT_EQ(redirected->source_url, server_.url("/start.gguf"));
    EXPECT_EQ(redirected->file_name, "start.gguf");

    const auto looping = download(server_.url("/loop0"));
    ASSERT_FALSE(looping);
    EXPECT_THAT(looping.error().message(), HasSubstr("too many redirects"));

    const auto to_file = download(server_.url("/to-file"));
    ASSERT_FALSE(to_file);
    EXPECT_THAT(to_file.error().message(), HasSubstr("not http or https"));
    EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing));
}

TEST_F(Download, UrlThatIsNotAbsoluteHttpFailsWithoutNetworkTraffic)
{
    const std::string port = std::to_string(server_.port());
    const std::vector<std::string> urls = {"127.0.0.1:" + port + "/m.gguf", "plain words",
                                           "ftp://127.0.0.1:" + port + "/m.gguf", "http://", "/m.gguf", ""};
    for (const auto& url : urls) {
        const auto failed = download(url);
        ASSERT_FALSE(failed) << url;
        EXPECT_THAT(failed.error().message(), StartsWith("builder error")) << url;
        EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing)) << url;
    }
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(Download, BodyShorterThanDeclaredFailsAndRemovesItsTemporaryFile)
{
    server_.script("/short.gguf", {.headers = {{"content-length", "100"}, {"connection", "close"}}, .pieces = {"GGUF"}});

    const auto failed = download(server_.url("/short.gguf"));

    ASSERT_FALSE(failed);
    EXPECT_EQ(log_.records().back().stage, Stage::transferring);
    EXPECT_THAT(library_files(), ElementsAre());
    EXPECT_TRUE(registry_->list()->data.empty());
}

TEST_F(Download, FirstDownloadBecomesDefaultThenOnlyWhenAsked)
{
    server_.script("/a.gguf", {.pieces = {"A"}});
    server_.script("/b.gguf", {.pieces = {"B"}});
    server_.script("/c.gguf", {.pieces = {"C"}});

    ASSERT_TRUE(download(server_.url("/a.gguf"), std::nullopt, false));
    EXPECT_EQ(registry_->list()->default_model_id, "a");
    ASSERT_TRUE(download(server_.url("/b.gguf"), "Bee", false));
    EXPECT_EQ(registry_->list()->default_model_id, "a");
    ASSERT_TRUE(download(server_.url("/c.gguf"), std::nullopt, true));
    EXPECT_EQ(registry_->list()->default_model_id, "c");
    EXPECT_EQ(registry_->list()->data[1].name, "Bee");
}

TEST_F(Download, RepeatedDownloadsAndUnlistedFilesGetTheirOwnNames)
{
    server_.script("/same.gguf", {.pieces = {"GGUF new"}});
    write_file("models/same.gguf", "unlisted, kept");

    const auto first = download(server_.url("/same.gguf"));
    const auto second = download(server_.url("/same.gguf"));

    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, "same");
    EXPECT_THAT(second->id, MatchesRegex("same-[0-9a-f]{32}"));
    EXPECT_THAT(first->file_name, MatchesRegex("same-[0-9a-f]{32}\\.gguf"));
    EXPECT_NE(first->file_name, second->file_name);
    EXPECT_EQ(read_text(models_dir() / "same.gguf"), "unlisted, kept");
    EXPECT_EQ(read_text(first->path), "GGUF new");
    EXPECT_EQ(read_text(second->path), "GGUF new");
}

TEST_F(Download, ConcurrentDownloadsAndAnImportAllEndUpListed)
{
    server_.script("/shared.gguf", {.pieces = {"GGUF", "rest"}, .pause_before_piece = 1});
    const auto source = write_file("in/local.gguf", "GGUF local");
    ProgressLog first_log;
    ProgressLog second_log;
    auto first = std::async(std::launch::async, [&] {
        return registry_->download_model(server_.url("/shared.gguf"), std::nullopt, false, first_log.callback());
    });
    auto second = std::async(std::launch::async, [&] {
        return registry_->download_model(server_.url("/shared.gguf"), std::nullopt, false, second_log.callback());
    });
    // Both hold their temporary files before anything else changes the library.
    while (std::ranges::count(first_log.stages(), Stage::transferring) + std::ranges::count(second_log.stages(), Stage::transferring) < 2) {
        std::this_thread::yield();
    }
    const auto imported = registry_->import_model(source, "shared", false);
    server_.resume();

    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a && b && imported);
    const auto library = registry_->list();
    ASSERT_TRUE(library);
    ASSERT_EQ(library->data.size(), 3u);
    std::set<std::string> ids;
    std::set<std::string> files;
    for (const auto& model : library->data) {
        ids.insert(model.id);
        files.insert(model.file_name);
        EXPECT_EQ(read_text(model.path), model.source_url ? "GGUFrest" : "GGUF local");
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(library_files().size(), 4u);  // three models and the manifest, no temporary file
}

TEST_F(Download, ProxiesFromTheEnvironmentIncludingUpperCaseHttp)
{
    server_.script("/via.gguf", {.pieces = {"GGUF"}});
    struct Case {
        std::optional<std::string> no_proxy;
        std::string expected_target;
    };
    const std::vector<Case> cases = {
        {std::nullopt, server_.url("/via.gguf")},
        {"127.0.0.1", "/via.gguf"},
    };
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
    ::setenv("HTTP_PROXY", server_.url("").c_str(), 1);
    for (const auto& c : cases) {
        if (c.no_proxy) ::setenv("NO_PROXY", c.no_proxy->c_str(), 1);
        const auto model = download(server_.url("/via.gguf"));
        ::unsetenv("NO_PROXY");
        ASSERT_TRUE(model) << model.error().message();
        EXPECT_EQ(server_.requests().back().target, c.expected_target);
    }
    ::unsetenv("HTTP_PROXY");
}

TEST_F(Download, HttpsWithAnUntrustedCertificateFails)
{
    HttpTestServer tls(HttpTestServer::Scheme::https);
    tls.script("/secure.gguf", {.pieces = {"GGUF"}});

    const auto failed = download(tls.url("/secure.gguf"));

    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr("certificate"));
    EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing));
    EXPECT_TRUE(tls.requests().empty());
    EXPECT_THAT(library_files(), ElementsAre());
}

}  // namespace
}  // namespace cv_models
