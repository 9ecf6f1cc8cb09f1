// Downloads through the real corvane-daemon binary from a loopback server
// started by each test: the event stream, its failures, and a download that
// outlives its client.
#include "daemon_test.hpp"

#include "cv_common/files.hpp"
#include "cv_models/registry.hpp"
#include "cv_testing/gguf_bytes.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/poll.hpp"
#include "cv_testing/sanitizers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using cv_testing::HttpTestServer;
using cv_testing::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The exact first event of every download stream: a progress record at the preparing stage, sent
// before any byte or length is known, so total_bytes is null.
const std::string preparing =
    "event: progress\ndata: {\"stage\":\"preparing\",\"bytes_transferred\":0,\"total_bytes\":null}";

std::string json_body(std::string_view url, std::string_view extra = "")
{
    return fmt::format(R"({{"url":"{}"{}}})", url, extra);
}

// json_post sets `content-type: application/json`, which the endpoint requires; without it the
// daemon answers 415, as the refused-bodies test shows.
cv_testing::HttpRequest download_request(std::string body)
{
    return e2e::json_post("/v1/model-library/download", std::move(body));
}

// Each test gets a listening daemon and a loopback server of its own. The server's scripts serve
// `model_bytes_`, so a finished download can be compared byte for byte with the model file.
class DownloadEndpoint : public e2e::DaemonTest {
protected:
    // The base constructor runs first, so `model_` already names the tiny model in this HOME when
    // it is read here. The daemon starts in the constructor, so every test begins with it
    // listening.
    DownloadEndpoint() : model_bytes_(*cv_common::read_file(model_)) { start_daemon(); }

    // Stalls are cut after `stall_limit_ms` (a second unless a test needs
    // its downloads to hang for longer) and retries follow at once.
    void start_daemon(std::string_view stall_limit_ms = "1000")
    {
        // Calling this again from a test restarts the daemon: launch resets the earlier one first,
        // and `port_` then holds the new port. A retry backoff of 1 ms lets a failed transfer be
        // retried without waiting.
        EXPECT_TRUE(start({.env = {{"CV_DOWNLOAD_STALL_LIMIT_MS", std::string(stall_limit_ms)},
                                   {"CV_DOWNLOAD_RETRY_BACKOFF_MS", "1"}}}));
        // Requests wait in the backlog until the model is loaded and the
        // state is built.
        EXPECT_EQ(send({.method = "GET", .target = "/health"}).status, 200u);
    }

    // Opens one download stream, checks that its head is a 200 server-sent event stream, and reads
    // to its end. Each returned string holds an event's `event:` line and its `data:` line joined
    // by a newline.
    std::vector<std::string> download(std::string body)
    {
        cv_testing::EventStream stream(port_, download_request(std::move(body)));
        EXPECT_EQ(stream.head().status, 200u);
        EXPECT_EQ(stream.head().header("content-type"), "text/event-stream");
        EXPECT_EQ(stream.head().header("cache-control"), "no-cache");
        return stream.rest();
    }

    // Reads the library from the models folder on disk rather than over HTTP, so the tests see
    // what the daemon wrote.
    cv_models::ModelLibrary library() const { return *cv_models::ModelRegistry(home_.models_dir()).list(); }

    std::string model_bytes_;
    HttpTestServer server_;
};

TEST_F(DownloadEndpoint, StreamsProgressThenTheNewEntry)
{
    // Two pieces, the first 1000 bytes, give the daemon at least one transferring record before
    // the end. The second script uses chunked encoding, so no length is declared.
    server_.script("/Tiny-Chat.gguf", {.pieces = {model_bytes_.substr(0, 1000), model_bytes_.substr(1000)}});
    server_.script("/chunked.gguf", {.pieces = {model_bytes_}, .chunked = true});
    const std::string size = std::to_string(model_bytes_.size());

    const auto events = download(json_body(server_.url("/Tiny-Chat.gguf")));

    // At least five events: preparing, one or more transferring records, finalizing, complete, and
    // the final complete event. The loop checks only the middle ones; with six events it checks
    // indexes 1 and 2, and indexes 3 to 5 are the tail checked below.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front(), preparing);
    for (std::size_t i = 1; i + 3 < events.size(); ++i) {
        EXPECT_THAT(events[i],
                    MatchesRegex("event: progress\ndata: \\{\"stage\":\"transferring\",\"bytes_transferred\":[0-9]+,"
                                 "\"total_bytes\":" +
                                 size + "\\}"));
    }
    // Negative indexes from the end iterator name the last three events.
    const auto end = events.end();
    EXPECT_EQ(end[-3], "event: progress\ndata: {\"stage\":\"finalizing\",\"bytes_transferred\":" + size +
                           ",\"total_bytes\":" + size + "}");
    EXPECT_EQ(end[-2], "event: progress\ndata: {\"stage\":\"complete\",\"bytes_transferred\":" + size +
                           ",\"total_bytes\":" + size + "}");
    // The complete event's data must equal the entry's JSON exactly. The name comes from the file
    // name, and the default id is its lowercase form: the first download into an empty library
    // became the default without set_default.
    const auto listed = library();
    ASSERT_EQ(listed.data.size(), 1u);
    EXPECT_EQ(end[-1], "event: complete\ndata: " + *listed.data[0].to_json());
    EXPECT_EQ(listed.data[0].name, "Tiny-Chat");
    EXPECT_EQ(listed.default_model_id, "tiny-chat");
    EXPECT_EQ(*cv_common::read_file(listed.data[0].path), model_bytes_);

    // Without a declared length every record says null; set_default moves the default.
    const auto chunked = download(json_body(server_.url("/chunked.gguf"), R"(,"name":"Second","set_default":true)"));
    // At least preparing, finalizing, complete and the final event. Every record but the last has
    // a null total, because the length is never declared; the entry's size_bytes still holds the
    // full size.
    ASSERT_GE(chunked.size(), 4u);
    for (std::size_t i = 0; i + 1 < chunked.size(); ++i) EXPECT_THAT(chunked[i], HasSubstr("\"total_bytes\":null}"));
    EXPECT_THAT(chunked.back(), HasSubstr("\"size_bytes\":" + size + ","));
    EXPECT_EQ(library().default_model_id, "second");
}

TEST_F(DownloadEndpoint, FailuresEndTheStreamWithOneErrorEvent)
{
    // A second server on https, whose certificate the daemon rejects, gives the certificate case.
    HttpTestServer tls(HttpTestServer::Scheme::https);
    tls.script("/secure.gguf", {.pieces = {model_bytes_}});
    struct Case {
        std::string url;
        std::string error_message_start;
    };
    // The expected messages are prefixes: a URL with no scheme and plain words both fail as
    // builder errors before any request is made.
    const std::vector<Case> cases = {
        {server_.url("/missing.gguf"),
         "HTTP status client error (404 Not Found) for url (" + server_.url("/missing.gguf") + ")"},
        {"127.0.0.1/model.gguf", "builder error"},
        {"plain words", "builder error"},
        {tls.url("/secure.gguf"), "SSL certificate problem"},
    };
    for (const auto& c : cases) {
        const auto events = download(json_body(c.url));
        // Each failure yields exactly two events: preparing, then one error.
        ASSERT_EQ(events.size(), 2u) << c.url;
        EXPECT_EQ(events[0], preparing);
        EXPECT_THAT(events[1], StartsWith("event: error\ndata: {\"message\":\"" + c.error_message_start)) << c.url;
        // The data object closes right after the message, so the error carries no other field.
        EXPECT_THAT(events[1], testing::EndsWith("\"}"));
    }
    // No failed case left an entry in the library.
    EXPECT_TRUE(library().data.empty());
}

TEST_F(DownloadEndpoint, RefusedBodiesGetTheEnvelopeAndStartNothing)
{
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        unsigned status;
        std::string message;
    };
    // Only message prefixes are compared where the tail varies. The last sha256 case is 64
    // characters long, but its final one is not hexadecimal, so it is the digit check that fails,
    // not the length.
    const std::vector<Case> cases = {
        {"application/json", "{}", 422,
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: missing field `url` at line 1 column 2"},
        {"application/json", R"({"url":7})", 422,
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: url: "},
        {std::nullopt, json_body(server_.url("/m.gguf")), 415,
         "invalid JSON request body: Expected request with `Content-Type: application/json`"},
        {"application/json", json_body(server_.url("/m.gguf"), R"(,"sha256":"abc")"), 422,
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: sha256: invalid value: "
         "string \\\"abc\\\", expected 64 hexadecimal digits"},
        {"application/json", json_body(server_.url("/m.gguf"), R"(,"sha256":")" + std::string(63, 'a') + R"(g")"), 422,
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: sha256: invalid value: "},
    };
    for (const auto& c : cases) {
        // Built by hand rather than with json_post, so a case can leave out the content type.
        cv_testing::HttpRequest request{.method = "POST", .target = "/v1/model-library/download", .body = c.body};
        if (c.content_type) request.headers.emplace_back("content-type", *c.content_type);
        const auto response = cv_testing::http_request(port_, request);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_THAT(response.body, StartsWith(R"({"error":{"message":")" + c.message)) << c.body;
        EXPECT_THAT(response.body, HasSubstr(R"("type":"invalid_request_error","code":"invalid_json"}})"));
    }
    // The loopback server saw no request, so no refused body started a download.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadEndpoint, DownloadOutlivesAClientThatLeaves)
{
    // `pause_before_piece = 1` holds the second piece until `resume()`, so the transfer stands at
    // exactly 100 bytes while the client is connected.
    server_.script("/left.gguf",
                   {.pieces = {model_bytes_.substr(0, 100), model_bytes_.substr(100)}, .pause_before_piece = 1});
    {
        cv_testing::EventStream stream(port_, download_request(json_body(server_.url("/left.gguf"))));
        EXPECT_EQ(stream.next(), preparing);
        EXPECT_THAT(stream.next(),
                    testing::Optional(HasSubstr("\"stage\":\"transferring\",\"bytes_transferred\":100,")));
    }  // the client hangs up mid-transfer
    server_.resume();

    // The poll's result is not checked; a timeout shows as the empty listing in the assertion
    // below.
    cv_testing::poll_until([&] { return !library().data.empty(); });
    const auto listed = library();
    ASSERT_EQ(listed.data.size(), 1u);
    // The entry is complete in size and content, although nobody read the rest of the stream.
    EXPECT_EQ(listed.data[0].size_bytes, model_bytes_.size());
    EXPECT_EQ(*cv_common::read_file(listed.data[0].path), model_bytes_);
}

// Starts `count` downloads from the loopback server, which takes each request
// and never answers. Each is of its own file, `/{name}-{i}.gguf`: requests for
// one file would follow one download.
std::vector<std::unique_ptr<cv_testing::EventStream>> silent_downloads(HttpTestServer& server, std::uint16_t port,
                                                                       std::string_view name, int count)
{
    // Each stream is opened as soon as its path is scripted; the caller reads them later or leaves
    // them hanging.
    std::vector<std::unique_ptr<cv_testing::EventStream>> streams;
    for (int i = 0; i < count; ++i) {
        const std::string path = fmt::format("/{}-{}.gguf", name, i);
        server.script(path, {.never_answer = true});
        streams.push_back(
            std::make_unique<cv_testing::EventStream>(port, download_request(json_body(server.url(path)))));
    }
    return streams;
}

// Greedy sampling runs the tiny model to its budget: minutes for this one.
std::string long_chat()
{
    // Temperature 0 with a budget of 30000 tokens keeps one generation busy for the whole test.
    return R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0,"max_tokens":30000,"stream":true})";
}

// With a generation running, 16 streams waiting for their turn and 64 downloads
// hanging on a server that never answers, the daemon still answers, and the
// downloads end at the stall limit.
TEST_F(DownloadEndpoint, HangingDownloadsHoldNoThreadAndEndAtTheStallLimit)
{
    // A stall limit no test run reaches: the downloads hang until they are
    // cancelled below, however slow the machine.
    start_daemon("3600000");
    // Seventeen chats: one runs and sixteen wait. Each head must arrive before the next stream
    // opens, so every chat has been accepted.
    std::vector<std::unique_ptr<cv_testing::EventStream>> chats;
    for (int i = 0; i < 17; ++i) {
        chats.push_back(
            std::make_unique<cv_testing::EventStream>(port_, e2e::json_post("/v1/chat/completions", long_chat())));
        ASSERT_EQ(chats.back()->head().status, 200u);
    }
    // Waiting until the server has seen 64 requests means every download is past preparing and
    // hanging on the server.
    auto hanging = silent_downloads(server_, port_, "silent", 64);
    ASSERT_TRUE(cv_testing::poll_until([&] { return server_.requests().size() >= 64; }));

    // Answers on connections of their own, before any download has ended:
    // none of them waited for one.
    for (const char* target : {"/health", "/v1/model-library"}) {
        EXPECT_EQ(send({.method = "GET", .target = target}).status, 200u) << target;
    }
    // Each silent URL contains `/silent-` once, so counting its occurrences in the listing counts
    // the running downloads; the search restarts one byte past each match.
    const auto listed = send({.method = "GET", .target = "/v1/model-library/downloads"});
    EXPECT_EQ(listed.status, 200u);
    std::size_t running = 0;
    for (auto at = listed.body.find("/silent-"); at != std::string::npos; at = listed.body.find("/silent-", at + 1))
        ++running;
    EXPECT_EQ(running, 64u) << listed.body;
    for (auto& stream : hanging) {
        // `value_or("")` turns a missing header into a cancel of an empty id, which fails the
        // status check instead of crashing the test.
        const auto id = stream->head().header("x-download-id").value_or("");
        EXPECT_EQ(send({.method = "POST", .target = "/v1/model-library/downloads/" + id + "/cancel"}).status, 200u)
            << id;
        const auto events = stream->rest();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "event: error\ndata: {\"message\":\"download cancelled\"}");
    }
    // Cancelled downloads leave no partial file behind.
    EXPECT_THAT(home_.library_files(), ElementsAre());

    // At the stall limit of a second, hanging downloads end on their own.
    start_daemon();
    // The restarted daemon has the one-second stall limit. The vector of streams returned by
    // silent_downloads lives until the loop ends, so each stream is read to its end after the
    // stall.
    for (auto& stream : silent_downloads(server_, port_, "stalled", 64)) {
        const auto events = stream->rest();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "event: error\ndata: {\"message\":\"the transfer stalled: no data for 1 s\"}");
    }
    EXPECT_THAT(home_.library_files(), ElementsAre());
}

// VmHWM in `/proc/<pid>/status` is the peak resident set in kB. stoull skips the whitespace after
// the colon and stops at the unit, so `VmHWM:   51234 kB` gives 51234. An unreadable file or a
// missing line gives 0.
std::uint64_t peak_memory_kib(pid_t pid)
{
    const auto status = cv_common::read_file(fmt::format("/proc/{}/status", pid)).value_or("");
    const auto line = status.find("VmHWM:");
    return line == std::string::npos ? 0 : std::stoull(status.substr(line + 6));
}

// The body arrives in one-byte writes while the client reads nothing; the
// pending progress records merge, so the daemon's memory stays flat, and the
// client later reads the stages in order.
TEST_F(DownloadEndpoint, AClientThatDoesNotReadCostsBoundedMemory)
{
    // A GGUF file of about a mebibyte, sent one byte per write: roughly a million chances for a
    // progress record while the client reads nothing.
    const std::string body = cv_testing::gguf_bytes(std::string(1024 * 1024, 'x'));
    server_.script("/trickle.gguf", {.pieces = {body}, .write_size = 1});
    server_.script("/warm-up.gguf", {.pieces = {body}});
    // The first download starts what every later one shares.
    EXPECT_THAT(download(json_body(server_.url("/warm-up.gguf"))).back(), StartsWith("event: complete"));
    // Measured after the warm-up, so allocations made once by the first download are already in
    // the baseline.
    const auto peak_before = peak_memory_kib(daemon_->pid());

    cv_testing::EventStream stream(port_, download_request(json_body(server_.url("/trickle.gguf"))));
    // Polls for up to two minutes, every 50 ms, until the trickled file is listed as the second
    // entry after the warm-up.
    cv_testing::poll_until([&] { return library().data.size() >= 2; }, std::chrono::minutes(2),
                           std::chrono::milliseconds(50));
    // Under AddressSanitizer the freed records stay in quarantine.
    if (!cv_testing::address_sanitizer) {
        // VmHWM is a high-water mark, so any passing spike above 48 MiB (48 × 1024 KiB) during the
        // trickle fails this check.
        EXPECT_LT(peak_memory_kib(daemon_->pid()), peak_before + 48 * 1024);
    }

    // Collapses the stream into a list of stages: a run of progress records with the same stage
    // adds that stage once, and a non-progress event adds its first line. The offset 9 skips the
    // nine characters of `"stage":"`.
    std::vector<std::string> stages;
    for (const auto& event : stream.rest()) {
        const auto at = event.find("\"stage\":\"");
        if (at == std::string::npos) {
            stages.push_back(event.substr(0, event.find('\n')));
        } else if (stages.empty() || stages.back() != event.substr(at + 9, event.find('"', at + 9) - at - 9)) {
            stages.push_back(event.substr(at + 9, event.find('"', at + 9) - at - 9));
        }
    }
    EXPECT_THAT(stages, ElementsAre("preparing", "transferring", "finalizing", "complete", "event: complete"));
}

// A server that answers with a sign-in page where the model should be.
TEST_F(DownloadEndpoint, APageInsteadOfAModelEndsInAnErrorAndLeavesNothing)
{
    server_.script("/model.gguf", {.pieces = {"<!DOCTYPE html>\n<title>Sign in</title>"}});

    // set_default is asked for, yet nothing may be added or changed.
    const auto events = download(json_body(server_.url("/model.gguf"), R"(,"set_default":true)"));

    ASSERT_FALSE(events.empty());
    // The message quotes how the body starts, showing its newline as a backslash followed by n,
    // which the JSON data escapes once more.
    EXPECT_EQ(events.back(), R"(event: error
data: {"message":"not a GGUF file: it starts with `<!DOCTYPE html>\\n`"})");
    EXPECT_TRUE(library().data.empty());
    EXPECT_THAT(home_.library_files(), ElementsAre());
}

TEST_F(DownloadEndpoint, WrongSha256EndsInAnErrorAndLeavesNothing)
{
    server_.script("/model.gguf", {.pieces = {model_bytes_}});
    // Sixty-four hex digits pass the body check, so the download runs and fails only when the
    // digest is compared. The actual digest in the message is not checked.
    const std::string wrong(64, 'f');

    const auto events = download(json_body(server_.url("/model.gguf"), R"(,"sha256":")" + wrong + "\""));

    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.back(),
                StartsWith("event: error\ndata: {\"message\":\"sha256 mismatch: expected " + wrong + ", got "));
    EXPECT_TRUE(library().data.empty());
    EXPECT_THAT(home_.library_files(), ElementsAre());
}

// A download killed with the daemon resumes after the restart: only the
// missing bytes cross the wire. A partial file older than a day is swept at
// that start.
TEST_F(DownloadEndpoint, ResumesAfterTheDaemonIsKilled)
{
    // Both responses carry the same etag. The second honours Range, so a resumed request can fetch
    // only the tail. The first response stops after 1000 bytes until resumed.
    ScriptedResponse first{.headers = {{"etag", "\"1\""}},
                           .pieces = {model_bytes_.substr(0, 1000), model_bytes_.substr(1000)},
                           .pause_before_piece = 1};
    ScriptedResponse rest{.headers = {{"etag", "\"1\""}}, .pieces = {model_bytes_}, .ranges = true};
    // The first request to this path gets `first` and the next gets `rest`.
    server_.script_sequence("/model.gguf", {first, rest});
    {
        cv_testing::EventStream stream(port_, download_request(json_body(server_.url("/model.gguf"))));
        EXPECT_EQ(stream.next(), preparing);
        EXPECT_THAT(stream.next(), testing::Optional(HasSubstr("\"bytes_transferred\":1000,")));
        // Ending the daemon mid-transfer, as launch does before a restart, leaves its 1000-byte
        // partial file `model.download.gguf` in the models folder.
        daemon_.reset();
    }
    const auto stale = home_.models_dir() / "old.download.gguf";
    std::filesystem::copy_file(home_.models_dir() / "model.download.gguf", stale);
    // A copy of the partial, backdated 25 hours, is past the one-day age, while the real partial
    // stays fresh.
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));
    start_daemon();
    // The stale copy is gone after the start; the fresh partial stays and is resumed below.
    EXPECT_FALSE(std::filesystem::exists(stale));

    const auto events = download(json_body(server_.url("/model.gguf")));

    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.back(), StartsWith("event: complete"));
    // The resumed request asks from byte 1000 on. The total body bytes sent across both responses
    // equal the file's size, so the kept 1000 bytes were not fetched again.
    EXPECT_EQ(server_.requests().back().headers.at("range"), "bytes=1000-");
    EXPECT_EQ(server_.body_bytes_sent(), model_bytes_.size());
    ASSERT_EQ(library().data.size(), 1u);
    EXPECT_EQ(*cv_common::read_file(library().data[0].path), model_bytes_);
}

// A second request for a file that is already coming follows that download:
// the same id, its events from where it stands, one transfer, one entry.
TEST_F(DownloadEndpoint, ASecondRequestForTheSameFileFollowsTheRunningDownload)
{
    server_.script("/shared.gguf",
                   {.pieces = {model_bytes_.substr(0, 100), model_bytes_.substr(100)}, .pause_before_piece = 1});
    cv_testing::EventStream first(port_, download_request(json_body(server_.url("/shared.gguf"))));
    EXPECT_EQ(first.next(), preparing);
    EXPECT_THAT(first.next(), testing::Optional(HasSubstr("\"bytes_transferred\":100,")));

    // Sent while the first transfer is held at 100 bytes; this request alone asks for set_default.
    cv_testing::EventStream second(port_,
                                   download_request(json_body(server_.url("/shared.gguf"), R"(,"set_default":true)")));
    EXPECT_EQ(second.head().header("x-download-id"), first.head().header("x-download-id"));
    // The second stream starts at the download's current stage, not at preparing.
    EXPECT_THAT(second.next(), testing::Optional(HasSubstr("\"stage\":\"transferring\",\"bytes_transferred\":100,")));
    server_.resume();

    const auto first_events = first.rest();
    const auto second_events = second.rest();
    ASSERT_FALSE(first_events.empty());
    ASSERT_FALSE(second_events.empty());
    EXPECT_THAT(first_events.back(), StartsWith("event: complete"));
    EXPECT_EQ(second_events.back(), first_events.back());
    // One server request serves both clients.
    EXPECT_EQ(server_.requests().size(), 1u);
    const auto listed = library();
    ASSERT_EQ(listed.data.size(), 1u);
    // The set_default of the joining request still applies to the shared download.
    EXPECT_EQ(listed.default_model_id, listed.data[0].id);
}

// A download's names planted as links in the models folder are passed by:
// the file they point at is neither truncated nor rewritten, and the entry
// is a file of its own.
TEST_F(DownloadEndpoint, LinksPlantedUnderADownloadsNamesAreNotFollowed)
{
    server_.script("/model.gguf", {.pieces = {model_bytes_}});
    const auto victim = home_.path() / "victim";
    std::ofstream(victim) << "keep me";
    // A link stands where the partial file would be, and a metadata file naming the same URL and
    // an etag makes a resume look possible.
    std::filesystem::create_symlink(victim, home_.models_dir() / "model.download.gguf");
    std::ofstream(home_.models_dir() / "model.download.json") << server_.url("/model.gguf") << "\n\"1\"\n";

    const auto events = download(json_body(server_.url("/model.gguf")));

    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.back(), StartsWith("event: complete"));
    EXPECT_EQ(*cv_common::read_file(victim), "keep me");
    // No Range header: the planted partial was not resumed.
    EXPECT_FALSE(server_.requests().back().headers.contains("range"));
    ASSERT_EQ(library().data.size(), 1u);
    // symlink_status looks at the entry itself, so a link in its place would fail this check.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(library().data[0].path)));
    EXPECT_EQ(*cv_common::read_file(library().data[0].path), model_bytes_);
}

TEST_F(DownloadEndpoint, RunningDownloadsAreListedAndCancelled)
{
    server_.script("/paused.gguf",
                   {.pieces = {model_bytes_.substr(0, 100), model_bytes_.substr(100)}, .pause_before_piece = 1});
    server_.script("/paused-too.gguf",
                   {.pieces = {model_bytes_.substr(0, 100), model_bytes_.substr(100)}, .pause_before_piece = 1});
    cv_testing::EventStream watched(port_,
                                    download_request(json_body(server_.url("/paused.gguf"), R"(,"name":"Watched")")));
    const auto watched_id = watched.head().header("x-download-id");
    ASSERT_TRUE(watched_id);
    std::optional<std::string> unwatched_id;
    {
        // This client leaves after seeing the transfer start; its download keeps running
        // unwatched.
        cv_testing::EventStream left(port_, download_request(json_body(server_.url("/paused-too.gguf"))));
        unwatched_id = left.head().header("x-download-id");
        EXPECT_THAT(left.next(), testing::Optional(preparing));
        EXPECT_THAT(left.next(), testing::Optional(HasSubstr("\"stage\":\"transferring\"")));
    }
    EXPECT_THAT(watched.next(), testing::Optional(preparing));
    EXPECT_THAT(watched.next(), testing::Optional(HasSubstr("\"stage\":\"transferring\"")));

    const auto listed = cv_testing::http_request(port_, {.method = "GET", .target = "/v1/model-library/downloads"});
    EXPECT_EQ(listed.status, 200u);
    // The regex fixes the order, the watched download first with all its fields and then the
    // unwatched one. In the format string, doubled braces give literal braces, which the regex
    // escapes.
    EXPECT_THAT(
        listed.body,
        MatchesRegex(fmt::format(
            R"(\{{"object":"list","data":\[\{{"id":"{}","url":"{}","name":"Watched","stage":"transferring","bytes_transferred":100,"total_bytes":{},"started_at":"[^"]+"\}},\{{"id":"{}",.*\]\}})",
            *watched_id, server_.url("/paused.gguf"), model_bytes_.size(), *unwatched_id)));

    // Each cancel is answered with a body that starts with that download's id.
    for (const auto& id : {*watched_id, *unwatched_id}) {
        const auto cancelled = cv_testing::http_request(
            port_, {.method = "POST", .target = "/v1/model-library/downloads/" + id + "/cancel"});
        EXPECT_EQ(cancelled.status, 200u);
        EXPECT_THAT(cancelled.body, StartsWith(R"({"id":")" + id + R"(",)"));
    }
    // While held at the pause, the watched stream gets nothing but the one cancellation error.
    EXPECT_THAT(watched.rest(), ElementsAre("event: error\ndata: {\"message\":\"download cancelled\"}"));
    // A cancelled download leaves the list, so cancelling it again gives 404 with the
    // download_not_found envelope.
    const auto unknown = cv_testing::http_request(
        port_, {.method = "POST", .target = "/v1/model-library/downloads/" + *watched_id + "/cancel"});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, R"({"error":{"message":"download not found: )" + *watched_id +
                                R"(","type":"invalid_request_error","code":"download_not_found"}})");
    EXPECT_THAT(home_.library_files(), ElementsAre());
    // Releases the paused second pieces the server still holds.
    server_.resume();
}

}  // namespace
