// Downloads one large file from a loopback HTTP server through the real
// daemon's download endpoint, with a client reading every progress event,
// and fetches the same file with `curl -o`, alternating, in one run. Prints
// the times and the throughput ratio of the medians (curl / daemon; above 1
// the daemon is faster). The daemon syncs the file to storage before it
// registers it, so curl is also shown followed by an fsync of its output.
// With --sha256 the daemon is also given the file's digest to check.
//
// Usage: download-bench [--size-mib N] [--rounds N] [--sha256]

#include "cv_common/error.hpp"
#include "cv_testing/daemon.hpp"
#include "cv_testing/http_client.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/process.hpp"
#include "random_file.hpp"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Sorts a copy and takes the element at index size/2. For an even count this is the upper of the
// two middle values, not their mean: with 4 values it is the third smallest. The vector must not
// be empty.
double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// Both times are measured from the same start, so fetch_and_sync minus fetch is what the fsync
// added.
struct CurlTimes {
    double fetch;
    double fetch_and_sync;
};

// Throws with curl's stderr when it exits non-zero. The output file is synced outside the fetch
// time but inside fetch_and_sync, then removed so the next round writes a new file.
CurlTimes curl_download(const std::string& url, const fs::path& output)
{
    const auto start = Clock::now();
    const auto finished = cv_testing::run_to_exit("/usr/bin/curl", {"-s", "-o", output.string(), url});
    const auto fetched = Clock::now();
    if (finished.status != 0) throw std::runtime_error("curl failed: " + finished.err);
    const int fd = ::open(output.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    const auto synced = Clock::now();
    // Removed after the last clock reading, so the deletion is in neither figure.
    fs::remove(output);
    return {Seconds(fetched - start).count(), Seconds(synced - start).count()};
}

// Wall time of one download request through its last event, and the count of progress events in
// it.
struct DaemonRun {
    double seconds;
    std::size_t progress_events;
};

// Streams the file through OpenSSL's SHA-256 in 1 MiB chunks and returns lowercase hex. That is 64
// characters for the 32-byte digest. main calls it once before any timing.
std::string sha256_of_file(const fs::path& path)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // A read of the last, partial chunk fails, but gcount still holds its bytes, so the second
    // clause hashes that tail. A 2.5 MiB file is read as 1, 1 and 0.5 MiB, and the next read, with
    // gcount 0, ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The clock starts before the stream is opened, so connecting and sending the request are counted.
// Every event is read, progress events are counted, and only the last event is kept.
DaemonRun daemon_download(std::uint16_t port, const std::string& body, const fs::path& models_dir)
{
    const auto start = Clock::now();
    cv_testing::EventStream stream(port, {.method = "POST",
                                          .target = "/v1/model-library/download",
                                          .headers = {{"content-type", "application/json"}},
                                          .body = body});
    std::size_t progress = 0;
    std::string last;
    while (auto event = stream.next()) {
        if (event->starts_with("event: progress")) ++progress;
        last = std::move(*event);
    }
    const auto done = Clock::now();
    // The run counts only if the final event is "complete"; otherwise this throws with that
    // event's text.
    if (!last.starts_with("event: complete")) throw std::runtime_error("download failed: " + last);
    // This runs after the clock stops. It leaves only models.json in the folder, so every round
    // starts from the same folder.
    for (const auto& entry : fs::directory_iterator(models_dir)) {
        if (entry.path().filename() != "models.json") fs::remove(entry.path());
    }
    return {Seconds(done - start).count(), progress};
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t size_mib = 1024;
    int rounds = 3;
    bool with_sha256 = false;
    CLI::App app{"Model download through the daemon against curl -o"};
    app.add_option("--size-mib", size_mib, "size of the file in MiB");
    app.add_option("--rounds", rounds, "downloads on each side");
    app.add_flag("--sha256", with_sha256, "have the daemon check the file's SHA-256");
    CLI11_PARSE(app, argc, argv);

    cv_testing::DaemonHome home;
    const auto source = home.path() / "source.bin";
    // MiB to bytes: the default 1024 gives 1073741824.
    bench::write_random_file(source, size_mib << 20);
    cv_testing::HttpTestServer server;
    server.script("/bench.gguf", {.body_file = source});
    const auto url = server.url("/bench.gguf");
    // Doubled braces are literal braces in fmt. With --sha256 this gives
    // {"url":"…","sha256":"<hex>"}, with the digest taken from the source file.
    const auto body = with_sha256 ? fmt::format(R"({{"url":"{}","sha256":"{}"}})", url, sha256_of_file(source))
                                  : fmt::format(R"({{"url":"{}"}})", url);

    const auto model = cv_testing::tiny_model(home.path());
    cv_testing::Daemon daemon(home, {"--port", "0", "--model", model.string()});
    // The port is read back after the daemon listens, not fixed in advance.
    if (!daemon.wait_until_listening()) throw std::runtime_error("the daemon did not start: " + daemon.err());
    const auto port = daemon.port();

    std::vector<double> curl_fetch, curl_synced, ours;
    std::size_t events = 0;
    // Each round runs curl and then the daemon, so the two sides take turns instead of running all
    // their rounds back to back.
    for (int round = 0; round < rounds; ++round) {
        const auto curl = curl_download(url, home.path() / "curl.out");
        curl_fetch.push_back(curl.fetch);
        curl_synced.push_back(curl.fetch_and_sync);
        const auto run = daemon_download(port, body, home.models_dir());
        ours.push_back(run.seconds);
        // Only the last round's count is kept and printed.
        events = run.progress_events;
    }
    fs::remove(source);

    const double mib = static_cast<double>(size_mib);
    fmt::print("file: {} MiB over loopback, {} rounds each, medians{}\n", size_mib, rounds,
               with_sha256 ? ", daemon checks sha256" : "");
    fmt::print("curl -o:                 {:.3f} s  {:8.1f} MiB/s\n", median(curl_fetch), mib / median(curl_fetch));
    fmt::print("curl -o + fsync:         {:.3f} s  {:8.1f} MiB/s\n", median(curl_synced), mib / median(curl_synced));
    fmt::print("daemon download+events:  {:.3f} s  {:8.1f} MiB/s  ({} progress events to the client)\n", median(ours),
               mib / median(ours), events);
    // A ratio of times, curl over daemon. Curl at 2.0 s and the daemon at 1.6 s give 1.25x,
    // meaning the daemon is faster.
    fmt::print("ratio vs curl -o:         {:.2f}x\n", median(curl_fetch) / median(ours));
    fmt::print("ratio vs curl -o + fsync: {:.2f}x\n", median(curl_synced) / median(ours));
}
