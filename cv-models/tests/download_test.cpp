/*
 * Tests downloading models into the registry's library over HTTP, using a scripted local test
 * server, and checks the stored file, the manifest entry, the order of progress records and the
 * text of each failure. Each test drives a ModelRegistry through the Download fixture, whose
 * registry uses short stall and backoff limits, and through start, which turns download_model's
 * completion callback into a future. ProgressLog and HeldWork are shared with registry threads
 * under their own mutexes. The first collects progress records, and the second keeps the
 * registry's blocking work until the test runs it, so a finish, a hash or a cancel can be ordered
 * against another download. The retry cases all serve one fixed 64 KiB file whose sha256 the
 * download is asked to check.
 */
#include "cv_models/registry.hpp"
#include "cv_testing/gguf_bytes.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/poll.hpp"
#include "library_fixture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace cv_models {
namespace {

using cv_testing::gguf_bytes;
using cv_testing::HttpTestServer;
using cv_testing::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Stage = ModelTransferStage;

// Builds an expected record to compare with what a download reported; total is nullopt when the
// length is unknown, as for a chunked body.
ModelTransferProgress progress(Stage stage, std::uint64_t bytes, std::optional<std::uint64_t> total)
{
    return {.stage = stage, .bytes_transferred = bytes, .total_bytes = total};
}

// The progress records of one download, safe to read while it runs.
class ProgressLog {
public:
    // The callback captures this, so the log must outlive every download it is given to; each
    // record is appended under the mutex because the registry calls it from its own threads.
    TransferProgress callback()
    {
        return [this](ModelTransferProgress record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        };
    }
    // Returns a copy taken under the lock, so a test can iterate over it while a download keeps
    // appending.
    std::vector<ModelTransferProgress> records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Called before each fixture download, so the log afterwards holds only that download's
    // records.
    void clear()
    {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    // Reads one snapshot through records() and keeps only each record's stage, for ElementsAre
    // checks on stage order.
    std::vector<Stage> stages() const
    {
        std::vector<Stage> out;
        for (const auto& record : records()) out.push_back(record.stage);
        return out;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<ModelTransferProgress> records_;
};

// Limits short enough for tests: a stall ends an attempt after 300 ms, and
// retries follow each other almost at once.
constexpr DownloadSettings test_settings{.stall_limit = std::chrono::milliseconds(300),
                                         .first_backoff = std::chrono::milliseconds(1)};

// Starts a download; the future holds its outcome.
std::future<Result<ManagedModel>> start(ModelRegistry& registry, DownloadRequest request, TransferProgress progress,
                                        std::string* id = nullptr)
{
    // Held by shared_ptr so that the completion lambda stays copyable and still sets this same
    // promise after start has returned.
    auto outcome = std::make_shared<std::promise<Result<ManagedModel>>>();
    auto future = outcome->get_future();
    // The returned id is what running_downloads lists and cancel_download takes; the outcome comes
    // later, through the callback.
    auto started =
        registry.download_model(std::move(request), std::move(progress),
                                [outcome](Result<ManagedModel> result) { outcome->set_value(std::move(result)); });
    // Only tests that list or cancel a download ask for its id.
    if (id) *id = started;
    return future;
}

// Blocking work that the registry hands over, held until the test runs it.
class HeldWork {
public:
    // Returns the function given to set_blocking_work: each piece of work is stored instead of
    // run, so nothing the registry hands over runs until run or run_all is called.
    std::function<void(std::function<void()>)> taker()
    {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(work));
        };
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Runs the work handed over `index`th, outside the lock.
    void run(std::size_t index)
    {
        // The function is copied under the lock and called after the lock is released, so work
        // that hands over more work through taker does not block on this mutex.
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            // at throws std::out_of_range for an index not yet handed over.
            work = held_.at(index);
        }
        work();
    }
    // Runs every work handed over so far, in order.
    void run_all()
    {
        // The count is read once, so work handed over while these run stays held.
        const std::size_t handed = count();
        for (std::size_t i = 0; i < handed; ++i) run(i);
    }

private:
    mutable std::mutex mutex_;
    // Kept in hand-over order; entries stay after they run, so an index always names the same
    // work.
    std::vector<std::function<void()>> held_;
};

// Gives each test a fresh registry on the base fixture's models directory, a scripted server, and
// one progress log reused by every download call.
class Download : public testing::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        // The registry is optional so that it can be constructed here, after the base fixture's
        // SetUp, with the short test settings.
        registry_.emplace(models_dir(), test_settings);
    }

    Result<ManagedModel> download(DownloadRequest request)
    {
        // Blocks on the future until the registry reports the outcome.
        log_.clear();
        return start(*registry_, std::move(request), log_.callback()).get();
    }

    Result<ManagedModel> download(const std::string& url, std::optional<std::string> name = std::nullopt,
                                  bool set_default = false)
    {
        return download({.url = url, .name = std::move(name), .set_default = set_default});
    }

    // The default server; tests that need a TLS server or a fresh request count make their own.
    HttpTestServer server_;
    std::optional<ModelRegistry> registry_;
    ProgressLog log_;
};

TEST_F(Download, StreamsTheBodyIntoTheLibraryWithAProgressRecordPerChunk)
{
    // The header bytes and two more pieces arrive separately; the stored file must equal their
    // concatenation, gguf_bytes("-body-end").
    server_.script("/files/Tiny-Model.gguf", {.pieces = {gguf_bytes(), "-body-", "end"}});
    const auto url = server_.url("/files/Tiny-Model.gguf");
    const std::uint64_t size = gguf_bytes("-body-end").size();

    const auto model = download(url);

    ASSERT_TRUE(model) << model.error().message();
    // Tiny-Model.gguf gives the lowercased id tiny-model and file tiny-model.gguf, while the
    // display name keeps the case as Tiny-Model.
    EXPECT_EQ(model->id, "tiny-model");
    EXPECT_EQ(model->name, "Tiny-Model");
    EXPECT_EQ(model->file_name, "tiny-model.gguf");
    EXPECT_EQ(model->path, (models_dir() / "tiny-model.gguf").string());
    EXPECT_EQ(model->size_bytes, size);
    EXPECT_EQ(model->source_url, url);
    // A new entry has equal created and updated times.
    EXPECT_EQ(model->created_at, model->updated_at);
    EXPECT_EQ(read_text(model->path), gguf_bytes("-body-end"));
    EXPECT_THAT(library_files(), ElementsAre("models.json", "tiny-model.gguf"));

    const auto records = log_.records();
    // At least preparing, one transferring record, finalizing and complete.
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records.front(), progress(Stage::preparing, 0, std::nullopt));
    EXPECT_EQ(records[records.size() - 2], progress(Stage::finalizing, size, size));
    EXPECT_EQ(records.back(), progress(Stage::complete, size, size));
    // Every record between the first and the last two is a transferring one with the known total
    // and a strictly growing byte count.
    for (std::size_t i = 1; i + 2 < records.size(); ++i) {
        EXPECT_EQ(records[i].stage, Stage::transferring);
        EXPECT_EQ(records[i].total_bytes, size);
        EXPECT_GT(records[i].bytes_transferred, records[i - 1].bytes_transferred);
    }
    // The last transferring record already counts every byte.
    EXPECT_EQ(records[records.size() - 3].bytes_transferred, size);

    const auto library = registry_->list();
    ASSERT_TRUE(library);
    // The first model in an empty library becomes the default even though set_default was false.
    EXPECT_EQ(library->default_model_id, "tiny-model");
    EXPECT_THAT(library->data, ElementsAre(*model));
}

TEST_F(Download, SendsOnlyAcceptAndNoUserAgent)
{
    server_.script("/m.gguf", {.pieces = {gguf_bytes()}});
    ASSERT_TRUE(download(server_.url("/m.gguf")));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/m.gguf");
    EXPECT_EQ(requests[0].headers.at("accept"), "*/*");
    // A first attempt carries no Range; Range appears only on a resume, as the retry tests check.
    EXPECT_FALSE(requests[0].headers.contains("user-agent"));
    EXPECT_FALSE(requests[0].headers.contains("accept-encoding"));
    EXPECT_FALSE(requests[0].headers.contains("range"));
}

TEST_F(Download, ChunkedBodyHasNoTotalAndEmptyBodyNoTransfer)
{
    // The body is the header plus one byte, cut at offsets 2 and 4 into three chunks.
    const std::string body = gguf_bytes("!");
    server_.script("/chunked.gguf",
                   {.pieces = {body.substr(0, 2), body.substr(2, 2), body.substr(4)}, .chunked = true});
    server_.script("/empty.gguf", {});

    const auto chunked = download(server_.url("/chunked.gguf"));
    ASSERT_TRUE(chunked) << chunked.error().message();
    EXPECT_EQ(chunked->size_bytes, body.size());
    // A chunked response declares no length, so no record carries a total, not even the final one.
    for (const auto& record : log_.records()) EXPECT_EQ(record.total_bytes, std::nullopt);
    EXPECT_EQ(log_.records().back(), progress(Stage::complete, body.size(), std::nullopt));

    // Nothing is not a model.
    const auto empty = download(server_.url("/empty.gguf"));
    // An empty body gives no transferring record: the log goes straight from preparing to
    // finalizing at 0 of 0 bytes, and only then does the GGUF check fail.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "not a GGUF file: it is empty");
    EXPECT_THAT(log_.records(),
                ElementsAre(progress(Stage::preparing, 0, std::nullopt), progress(Stage::finalizing, 0, 0)));
}

// A server that answers with a page instead of the file: the body is
// refused, with what it started with, and nothing stays.
TEST_F(Download, BodyThatIsNotAGgufModelIsRefusedAndRemoved)
{
    server_.script("/login.gguf", {.pieces = {"<!DOCTYPE html>\n<title>Sign in</title>"}});

    const auto refused = download(server_.url("/login.gguf"));

    ASSERT_FALSE(refused);
    // The message quotes the first bytes of the body, with the newline written as an escape.
    EXPECT_EQ(refused.error().message(), "not a GGUF file: it starts with `<!DOCTYPE html>\\n`");
    EXPECT_THAT(library_files(), ElementsAre());
    EXPECT_TRUE(registry_->list()->data.empty());
}

TEST_F(Download, FailedStatusFailsAfterPreparingAndTouchesNothing)
{
    struct Case {
        unsigned status;
        std::string message;
    };
    // /missing.gguf is never scripted, so the server answers 404 for it.
    server_.script("/gone.gguf", {.status = 503, .pieces = {"try later"}});
    const std::vector<Case> cases = {
        {404, "HTTP status client error (404 Not Found) for url (" + server_.url("/missing.gguf") + ")"},
        {503, "HTTP status server error (503 Service Unavailable) for url (" + server_.url("/gone.gguf") + ")"},
    };
    // An empty manifest is saved first, so the file can be compared byte for byte after the
    // failures.
    ASSERT_TRUE(registry_->save_manifest({}));
    const auto manifest_before = read_text(registry_->manifest_path());
    for (const auto& c : cases) {
        const auto url = c.status == 404 ? server_.url("/missing.gguf") : server_.url("/gone.gguf");
        const auto failed = download(url);
        ASSERT_FALSE(failed) << c.status;
        EXPECT_EQ(failed.error().message(), c.message);
        // Whether or not a status is retried, no record gets past preparing.
        EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing));
    }
    EXPECT_THAT(library_files(), ElementsAre("models.json"));
    EXPECT_EQ(read_text(registry_->manifest_path()), manifest_before);
}

TEST_F(Download, FollowsRedirectsOnlyToHttpAndAtMostTen)
{
    // A relative redirect and then an absolute one lead to a differently named file; the entry
    // keeps the requested URL and takes its name from it.
    server_.script("/start.gguf", {.status = 302, .headers = {{"location", "/moved/once"}}});
    server_.script("/moved/once", {.status = 301, .headers = {{"location", server_.url("/final.bin")}}});
    server_.script("/final.bin", {.pieces = {gguf_bytes(" redirected")}});
    // /loop0 through /loop10 make eleven redirects, one more than allowed, so /loop11 is never
    // asked for.
    for (int i = 0; i < 11; ++i) {
        server_.script(fmt::format("/loop{}", i),
                       {.status = 307, .headers = {{"location", fmt::format("/loop{}", i + 1)}}});
    }
    server_.script("/loop11", {.pieces = {"never reached"}});
    // A redirect to a file: URL must be refused, not followed.
    server_.script("/to-file", {.status = 302, .headers = {{"location", "file:///etc/passwd"}}});

    const auto redirected = download(server_.url("/start.gguf"));
    ASSERT_TRUE(redirected) << redirected.error().message();
    EXPECT_EQ(read_text(redirected->path), gguf_bytes(" redirected"));
    EXPECT_EQ(redirected->source_url, server_.url("/start.gguf"));
    EXPECT_EQ(redirected->file_name, "start.gguf");

    const auto looping = download(server_.url("/loop0"));
    ASSERT_FALSE(looping);
    EXPECT_THAT(looping.error().message(), HasSubstr("too many redirects"));

    const auto to_file = download(server_.url("/to-file"));
    ASSERT_FALSE(to_file);
    EXPECT_THAT(to_file.error().message(), HasSubstr("not http or https"));
    // Each download clears log_, so these are only the to_file download's records.
    EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing));
}

TEST_F(Download, UrlThatIsNotAbsoluteHttpFailsWithoutNetworkTraffic)
{
    const std::string port = std::to_string(server_.port());
    // Each of these lacks an http or https scheme or a host, so it must fail when the request is
    // built.
    const std::vector<std::string> urls = {"127.0.0.1:" + port + "/m.gguf",
                                           "plain words",
                                           "ftp://127.0.0.1:" + port + "/m.gguf",
                                           "http://",
                                           "/m.gguf",
                                           ""};
    for (const auto& url : urls) {
        const auto failed = download(url);
        ASSERT_FALSE(failed) << url;
        EXPECT_THAT(failed.error().message(), StartsWith("builder error")) << url;
        EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing)) << url;
    }
    // Across all six URLs the server saw no connection at all.
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(Download, BodyShorterThanDeclaredFailsAfterItsRetriesAndLeavesNoFile)
{
    // Content-Length promises 100 bytes, but only four are sent before the connection closes, so
    // every attempt ends short.
    server_.script("/short.gguf",
                   {.headers = {{"content-length", "100"}, {"connection", "close"}}, .pieces = {"GGUF"}});

    const auto failed = download(server_.url("/short.gguf"));

    ASSERT_FALSE(failed);
    // The short body never reaches finalizing.
    EXPECT_EQ(log_.records().back().stage, Stage::transferring);
    // The first attempt and five retries; the 1 ms first backoff keeps this quick.
    EXPECT_EQ(server_.requests().size(), 6u);
    EXPECT_THAT(library_files(), ElementsAre());
    EXPECT_TRUE(registry_->list()->data.empty());
}

TEST_F(Download, FirstDownloadBecomesDefaultThenOnlyWhenAsked)
{
    server_.script("/a.gguf", {.pieces = {gguf_bytes("A")}});
    server_.script("/b.gguf", {.pieces = {gguf_bytes("B")}});
    server_.script("/c.gguf", {.pieces = {gguf_bytes("C")}});

    ASSERT_TRUE(download(server_.url("/a.gguf"), std::nullopt, false));
    EXPECT_EQ(registry_->list()->default_model_id, "a");
    ASSERT_TRUE(download(server_.url("/b.gguf"), "Bee", false));
    EXPECT_EQ(registry_->list()->default_model_id, "a");
    ASSERT_TRUE(download(server_.url("/c.gguf"), std::nullopt, true));
    EXPECT_EQ(registry_->list()->default_model_id, "c");
    // Entries are listed in download order, so index 1 is the one named Bee.
    EXPECT_EQ(registry_->list()->data[1].name, "Bee");
}

TEST_F(Download, RepeatedDownloadsAndUnlistedFilesGetTheirOwnNames)
{
    server_.script("/same.gguf", {.pieces = {gguf_bytes(" new")}});
    // A file on disk with the plain name but absent from the manifest must not be overwritten.
    write_file("models/same.gguf", "unlisted, kept");

    const auto first = download(server_.url("/same.gguf"));
    const auto second = download(server_.url("/same.gguf"));

    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, "same");
    // The first download keeps the id same but gets a suffixed file because same.gguf is taken;
    // the second also needs a suffixed id, "same-" plus 32 hex digits, because same is taken.
    EXPECT_THAT(second->id, MatchesRegex("same-[0-9a-f]{32}"));
    EXPECT_THAT(first->file_name, MatchesRegex("same-[0-9a-f]{32}\\.gguf"));
    EXPECT_NE(first->file_name, second->file_name);
    EXPECT_EQ(read_text(models_dir() / "same.gguf"), "unlisted, kept");
    EXPECT_EQ(read_text(first->path), gguf_bytes(" new"));
    EXPECT_EQ(read_text(second->path), gguf_bytes(" new"));
}

TEST_F(Download, ConcurrentDownloadsAndAnImportAllEndUpListed)
{
    // The server pauses before the second piece, so both downloads stay mid-transfer until resume.
    server_.script("/shared.gguf", {.pieces = {gguf_bytes(), "rest"}, .pause_before_piece = 1});
    const auto source = write_file("in/local.gguf", gguf_bytes(" local"));
    ProgressLog first_log;
    ProgressLog second_log;
    auto first = start(*registry_, {.url = server_.url("/shared.gguf")}, first_log.callback());
    auto second = start(*registry_, {.url = server_.url("/shared.gguf")}, second_log.callback());
    // Both hold their temporary files before anything else changes the library.
    ASSERT_TRUE(cv_testing::poll_until([&] {
        // One transferring record from each download, counted across both logs.
        return std::ranges::count(first_log.stages(), Stage::transferring) +
                   std::ranges::count(second_log.stages(), Stage::transferring) ==
               2;
    }));
    // Imported under the name shared while both downloads are unfinished; all three must still end
    // with distinct ids and files.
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
        // Downloaded entries have a source_url and the imported one does not, which tells the
        // expected content apart.
        EXPECT_EQ(read_text(model.path), gguf_bytes(model.source_url ? "rest" : " local"));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(library_files().size(), 4u);  // three models and the manifest, no temporary file
}

TEST_F(Download, ProxiesFromTheEnvironmentIncludingUpperCaseHttp)
{
    server_.script("/via.gguf", {.pieces = {gguf_bytes()}});
    struct Case {
        std::optional<std::string> no_proxy;
        std::string expected_target;
    };
    const std::vector<Case> cases = {
        {std::nullopt, server_.url("/via.gguf")},
        {"127.0.0.1", "/via.gguf"},
    };
    // Every other proxy variable is cleared so that only the upper-case HTTP_PROXY, pointed at the
    // test server itself, can apply. A proxied request carries the full URL as its target, and a
    // direct one carries only the path.
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
    ::setenv("HTTP_PROXY", server_.url("").c_str(), 1);
    for (const auto& c : cases) {
        // NO_PROXY naming the server's host makes the second case go direct.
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
    // A separate TLS server whose certificate the client rejects; the handshake fails before any
    // HTTP request is recorded.
    HttpTestServer tls(HttpTestServer::Scheme::https);
    tls.script("/secure.gguf", {.pieces = {"GGUF"}});

    const auto failed = download(tls.url("/secure.gguf"));

    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr("certificate"));
    EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing));
    EXPECT_TRUE(tls.requests().empty());
    EXPECT_THAT(library_files(), ElementsAre());
}

// Every attempt on a server that accepts and never answers ends at the stall
// limit; the last one fails the download, and nothing is left behind.
TEST_F(Download, StalledTransfersEndAfterTheirRetriesWithNoFile)
{
    server_.script("/silent.gguf", {.never_answer = true});

    const auto failed = download(server_.url("/silent.gguf"));

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the transfer stalled: no data for 300 ms");
    // Six attempts, each ended by the 300 ms stall limit.
    EXPECT_EQ(server_.requests().size(), 6u);
    // No byte ever arrives, so no record gets past preparing.
    EXPECT_THAT(log_.stages(), ElementsAre(Stage::preparing));
    EXPECT_THAT(library_files(), ElementsAre());
}

// Declared here so the retry tests above its definition can use it.
std::string sha256_of(std::string_view text);

// The file every retry case serves: 64 KiB of varied bytes behind a header.
const std::string& source_file()
{
    // Built on the first call and reused by every later one.
    static const std::string file = [] {
        std::string bytes = gguf_bytes();
        // Filler bytes are appended until the file reaches 64 * 1024 bytes.
        for (std::size_t i = 0; bytes.size() < 64 * 1024; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
        return bytes;
    }();
    return file;
}

// Serves source_file in two pieces, the first 1000 bytes and the rest, with the given validator
// headers; ranges says whether Range is honoured, and drop_at cuts the body at that byte.
ScriptedResponse served(std::vector<std::pair<std::string, std::string>> validators, bool ranges = true,
                        std::optional<std::uint64_t> drop_at = std::nullopt)
{
    return {.headers = std::move(validators),
            .pieces = {source_file().substr(0, 1000), source_file().substr(1000)},
            .ranges = ranges,
            .drop_at_byte = drop_at};
}

TEST_F(Download, RetriesResumeOnlyWhatTheServerConfirms)
{
    const std::pair<std::string, std::string> etag{"etag", "\"v1\""};
    // One case uses an etag and one uses last-modified, to check that either can serve as the
    // If-Range value.
    const std::pair<std::string, std::string> date{"last-modified", "Tue, 15 Dec 2026 10:00:00 GMT"};
    struct Case {
        std::string name;
        std::vector<ScriptedResponse> answers;
        // The second request's Range and If-Range ("" when absent).
        std::string range;
        std::string if_range;
        // Whether the second attempt starts again from zero.
        bool restarts;
    };
    // In the etag case the first answer drops at byte 5000, so the second request sends Range
    // bytes=5000- with If-Range "v1". A changed validator or an ignored Range makes the server
    // resend everything, so the download restarts. With no validator, or nothing received, no
    // Range is sent.
    const std::vector<Case> cases = {
        {"resumes with the etag", {served({etag}, true, 5000), served({etag})}, "bytes=5000-", "\"v1\"", false},
        {"resumes with last-modified", {served({date}, true, 5000), served({date})}, "bytes=5000-", date.second, false},
        {"server ignores ranges", {served({etag}, false, 5000), served({etag}, false)}, "bytes=5000-", "\"v1\"", true},
        {"validator changed",
         {served({etag}, true, 5000), served({{"etag", "\"v2\""}})},
         "bytes=5000-",
         "\"v1\"",
         true},
        {"no validator", {served({}, true, 5000), served({})}, "", "", true},
        {"dropped before the body", {served({etag}, true, 0), served({etag})}, "", "", false},
        {"server error then whole", {{.status = 503}, served({etag})}, "", "", false},
    };
    // Each case gets its own server, so its request count starts at zero.
    for (const auto& c : cases) {
        HttpTestServer server;
        server.script_sequence("/model.gguf", c.answers);

        // The sha256 check catches a file stitched from mismatched parts even when its length is
        // right.
        const auto model = download({.url = server.url("/model.gguf"), .sha256 = sha256_of(source_file())});

        ASSERT_TRUE(model) << c.name << ": " << model.error().message();
        EXPECT_EQ(read_text(model->path), source_file()) << c.name;
        EXPECT_EQ(model->size_bytes, source_file().size()) << c.name;
        const auto requests = server.requests();
        // Exactly one retry in every case.
        ASSERT_EQ(requests.size(), 2u) << c.name;
        const auto header = [&](const std::string& name) {
            // Absent headers read as "", to match the cases' empty strings.
            return requests[1].headers.contains(name) ? requests[1].headers.at(name) : "";
        };
        EXPECT_EQ(header("range"), c.range) << c.name;
        EXPECT_EQ(header("if-range"), c.if_range) << c.name;
        // Progress goes back only when the download starts again (a restart
        // may arrive in one chunk larger than what it replaces, so only the
        // resuming cases are checked); a restart that appended to the old
        // bytes would show in the file.
        const auto records = log_.records();
        // Checked only for the cases marked as not restarting.
        for (std::size_t i = 1; i < records.size() && !c.restarts; ++i) {
            EXPECT_GE(records[i].bytes_transferred, records[i - 1].bytes_transferred) << c.name;
        }
        EXPECT_EQ(records.back(), progress(Stage::complete, source_file().size(), source_file().size())) << c.name;
        // After success, no temporary .download. file is left in the library.
        EXPECT_THAT(library_files(), ::testing::Not(::testing::Contains(HasSubstr(".download.")))) << c.name;
    }
}

// A 416 to a ranged request starts the file again rather than failing it.
TEST_F(Download, RangeNotSatisfiableStartsAgainFromZero)
{
    // The first answer drops at 5000, the ranged retry gets 416, and the third request asks for
    // the whole file again.
    server_.script_sequence("/model.gguf",
                            {served({{"etag", "\"a\""}}, true, 5000), {.status = 416}, served({{"etag", "\"a\""}})});
    const auto model = download(server_.url("/model.gguf"));
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(read_text(model->path), source_file());
    EXPECT_EQ(server_.requests().size(), 3u);
    // The third request carries no Range, so it asks for the file from zero.
    EXPECT_FALSE(server_.requests()[2].headers.contains("range"));
}

TEST_F(Download, Sha256IsCheckedAsTheBytesArrive)
{
    server_.script("/model.gguf", served({}));
    std::string upper = sha256_of(source_file());
    // An upper-case hex digest must be accepted, so the comparison ignores case.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_TRUE(download({.url = server_.url("/model.gguf"), .sha256 = upper}));

    const std::string wrong(64, '0');
    const auto failed = download({.url = server_.url("/model.gguf"), .sha256 = wrong});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "sha256 mismatch: expected " + wrong + ", got " + sha256_of(source_file()));
    // The mismatch is found at finalizing, before complete, and the file is not entered.
    EXPECT_EQ(log_.records().back().stage, Stage::finalizing);
    EXPECT_EQ(registry_->list()->data.size(), 1u);
    // Only the first model and the manifest remain.
    EXPECT_EQ(library_files().size(), 2u);  // the first model and the manifest
}

// A registry that goes away mid-transfer (the daemon stopping) keeps the
// partial file; a later download of the URL hashes it and asks for the rest.
TEST_F(Download, ALaterDownloadResumesWhatAStoppedOneLeft)
{
    auto first = served({{"etag", "\"v1\""}});
    // The pause after the first 1000 bytes keeps the transfer open while the registry is
    // destroyed.
    first.pause_before_piece = 1;
    server_.script_sequence("/model.gguf", {first, served({{"etag", "\"v1\""}})});
    {
        ModelRegistry stopping(models_dir(), test_settings);
        ProgressLog log;
        auto abandoned = start(stopping, {.url = server_.url("/model.gguf")}, log.callback());
        // Waits until at least the first 1000 bytes have been reported.
        EXPECT_TRUE(cv_testing::poll_until(
            [&] { return !log.records().empty() && log.records().back().bytes_transferred >= 1000; }));
    }
    // Destroying the registry leaves the partial body and a JSON file beside it, both named after
    // the URL's file.
    EXPECT_THAT(library_files(), ElementsAre("model.download.gguf", "model.download.json"));

    const auto model = download({.url = server_.url("/model.gguf"), .sha256 = sha256_of(source_file())});

    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(read_text(model->path), source_file());
    // The new registry asks only for what follows the 1000 bytes kept on disk.
    EXPECT_EQ(server_.requests().back().headers.at("range"), "bytes=1000-");
    // Over both attempts, the server sent each byte of the file exactly once.
    EXPECT_EQ(server_.body_bytes_sent(), source_file().size());
    EXPECT_THAT(library_files(), ElementsAre("model.gguf", "models.json"));
}

// The bytes a resumed download starts from are hashed on the blocking pool,
// here one that holds its work: meanwhile another download runs to its end
// and a cancel ends the waiting one at once.
TEST_F(Download, HashingAResumedPrefixHoldsNoOtherDownload)
{
    auto first = served({{"etag", "\"v1\""}});
    first.pause_before_piece = 1;
    server_.script_sequence("/model.gguf", {first, served({{"etag", "\"v1\""}})});
    server_.script("/other.gguf", {.pieces = {gguf_bytes()}});
    {
        ModelRegistry stopping(models_dir(), test_settings);
        ProgressLog log;
        // Same setup as the previous test: a partial file of at least 1000 bytes is left behind.
        auto abandoned = start(stopping, {.url = server_.url("/model.gguf")}, log.callback());
        while (log.records().empty() || log.records().back().bytes_transferred < 1000) std::this_thread::yield();
    }

    // A new registry over the same directory, whose blocking work is held, so the prefix hashing
    // is the first work handed over.
    ModelRegistry registry(models_dir(), test_settings);
    HeldWork held;
    registry.set_blocking_work(held.taker());
    ProgressLog resumed_log;
    ProgressLog other_log;
    std::string id;
    auto resumed = start(registry, {.url = server_.url("/model.gguf"), .sha256 = sha256_of(source_file())},
                         resumed_log.callback(), &id);
    while (held.count() == 0) std::this_thread::yield();

    // Started only once the hashing is held, so the other download's finish is handed over second.
    auto other = start(registry, {.url = server_.url("/other.gguf")}, other_log.callback());
    // Its finish is blocking work too, held behind the hashing; run alone, it
    // ends the other download.
    ASSERT_TRUE(cv_testing::poll_until([&] { return held.count() == 2; }));
    // Index 1 is the other download's finish; running it alone completes that download while the
    // hashing stays held.
    held.run(1);
    const auto other_model = other.get();
    EXPECT_TRUE(other_model) << other_model.error().message();
    // The cancel succeeds while the hashing of the resumed prefix is still held.
    ASSERT_TRUE(registry.cancel_download(id));
    const auto cancelled = resumed.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "download cancelled");
    // Run now, the hashing finds its download over and changes nothing.
    held.run(0);
    // Only the other download was entered.
    EXPECT_EQ(registry.list()->data.size(), 1u);
}

// A complete file is synced, checked and entered on the blocking pool, here
// one that holds its work: meanwhile the transfer thread takes another
// download to its own finish. A cancel that comes during a finish does not
// cut it short: it answers with the download as the finish ended it.
TEST_F(Download, TheFinishHoldsNoOtherDownload)
{
    server_.script("/first.gguf", {.pieces = {gguf_bytes()}});
    server_.script("/second.gguf", {.pieces = {gguf_bytes()}});
    ModelRegistry registry(models_dir(), test_settings);
    HeldWork held;
    registry.set_blocking_work(held.taker());
    ProgressLog first_log;
    std::string first_id;
    auto first = start(registry, {.url = server_.url("/first.gguf")}, first_log.callback(), &first_id);
    // The first download has handed over its finish after its finalizing record.
    ASSERT_TRUE(cv_testing::poll_until([&] { return held.count() == 1; }));
    EXPECT_EQ(first_log.stages().back(), Stage::finalizing);

    ProgressLog second_log;
    auto second = start(registry, {.url = server_.url("/second.gguf")}, second_log.callback());
    ASSERT_TRUE(cv_testing::poll_until([&] { return held.count() == 2; }));
    // Neither finish has run, so nothing is listed yet.
    EXPECT_TRUE(registry.list()->data.empty());

    // The cancel runs on its own thread so that the test can run the held finishes while the
    // cancel is in progress.
    auto cancelled = std::async(std::launch::async, [&] { return registry.cancel_download(first_id); });
    held.run_all();
    const auto first_model = first.get();
    ASSERT_TRUE(first_model) << first_model.error().message();
    ASSERT_TRUE(second.get());
    // Nothing when the cancel came only after the end.
    if (const auto record = cancelled.get()) {
        EXPECT_EQ(record->progress.stage, Stage::complete);
    }
    EXPECT_EQ(first_log.stages().back(), Stage::complete);
    EXPECT_EQ(registry.list()->data.size(), 2u);
}

TEST_F(Download, StalePartialFilesAreRemovedFreshOnesKept)
{
    // Twenty-five hours old, past the 24-hour limit given below.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
    for (const char* name : {"old.download.gguf", "old.download.json", "orphan.download.json"}) {
        // The old .download. pair and a JSON file without its body must all go.
        std::filesystem::last_write_time(write_file(std::filesystem::path("models") / name), old_time);
    }
    write_file("models/fresh.download.gguf");
    write_file("models/fresh.download.json");
    // An old file without .download. in its name is not a partial download and stays.
    std::filesystem::last_write_time(write_file("models/kept.gguf"), old_time);

    registry_->remove_stale_partial_downloads(std::chrono::hours(24));

    EXPECT_THAT(library_files(), ElementsAre("fresh.download.gguf", "fresh.download.json", "kept.gguf"));
}

// Cancelled while transferring and while waiting to retry: either way the
// download ends as cancelled with its files gone.
TEST_F(Download, RunningDownloadsAreListedAndCancelled)
{
    server_.script("/paused.gguf", {.pieces = {gguf_bytes(), "rest"}, .pause_before_piece = 1});
    server_.script("/failing.gguf", {.status = 503});
    // A one-hour first backoff keeps the failing download waiting to retry for the rest of the
    // test.
    ModelRegistry registry(models_dir(), {.first_backoff = std::chrono::hours(1)});
    ProgressLog transferring_log;
    ProgressLog waiting_log;
    std::string transferring_id;
    std::string waiting_id;
    auto transferring = start(registry, {.url = server_.url("/paused.gguf"), .name = "Paused"},
                              transferring_log.callback(), &transferring_id);
    auto waiting = start(registry, {.url = server_.url("/failing.gguf")}, waiting_log.callback(), &waiting_id);
    // The paused download has reported past preparing, and the failing one has made its first
    // request.
    ASSERT_TRUE(cv_testing::poll_until(
        [&] { return transferring_log.stages().size() >= 2 && server_.requests().size() >= 2; }));

    const auto listed = registry.running_downloads();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, transferring_id);
    EXPECT_EQ(listed[0].url, server_.url("/paused.gguf"));
    EXPECT_EQ(listed[0].name, "Paused");
    // The total is the full declared length, while the bytes count only the first piece sent
    // before the pause.
    EXPECT_EQ(listed[0].progress, progress(Stage::transferring, gguf_bytes().size(), gguf_bytes("rest").size()));
    EXPECT_THAT(listed[0].started_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
    EXPECT_EQ(listed[1].id, waiting_id);
    // A download waiting to retry still shows preparing with no bytes.
    EXPECT_EQ(listed[1].progress, progress(Stage::preparing, 0, std::nullopt));

    // Each cancel returns the cancelled download's record, and its future then fails with the
    // cancel message.
    for (const auto& [id, outcome] : {std::pair{transferring_id, &transferring}, std::pair{waiting_id, &waiting}}) {
        const auto cancelled = registry.cancel_download(id);
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->id, id);
        const auto result = outcome->get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "download cancelled");
    }
    EXPECT_TRUE(registry.running_downloads().empty());
    // A cancelled id is no longer known to the registry.
    EXPECT_FALSE(registry.cancel_download(transferring_id));
    EXPECT_THAT(library_files(), ElementsAre());
    server_.resume();
}

// Hashes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two lowercase hex
// digits, 64 characters for SHA-256, the form the tests compare against.
std::string sha256_of(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace
}  // namespace cv_models
