// The model library through the real daemon when the daemon is killed at any
// moment and when the disk fills up: the manifest always reads back, names
// only whole files, and nothing temporary outlives the next start.
#include "daemon_test.hpp"

#include "cv_common/files.hpp"
#include "cv_testing/gguf_bytes.hpp"
#include "cv_testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = cv_common::json;
using e2e::json_post;
using e2e::member;

constexpr std::size_t model_bytes = 1024 * 1024;

// A file the library takes for a model: a GGUF header and random bytes.
void write_model(const fs::path& path, std::size_t size)
{
    std::string bytes(size, '\0');
    std::mt19937 random(1);
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string header = cv_testing::gguf_bytes();
    bytes.replace(0, header.size(), header);
    std::ofstream(path, std::ios::binary) << bytes;
}

// A download file with its record is kept on purpose, for a later resume.
bool is_temporary(const fs::path& path)
{
    const std::string name = path.filename().string();
    if (name.ends_with(".download.gguf")) {
        return !fs::exists(path.parent_path() / (name.substr(0, name.size() - 5) + ".json"));
    }
    return name.starts_with(".import-") || name.find(".tmp-") != std::string::npos;
}

// The library as the daemon on `port` lists it. Fails the test when the
// manifest does not read back, when an entry names a file that is missing or
// not whole, or when a temporary file is left.
void expect_sound_library(std::uint16_t port, const fs::path& models_dir, const std::string& what)
{
    const auto listed = cv_testing::http_request(port, {.target = "/v1/model-library"});
    ASSERT_EQ(listed.status, 200u) << what << "\n" << listed.body;
    if (!fs::exists(models_dir / "models.json")) return;
    const auto manifest = json::parse(cv_common::read_file(models_dir / "models.json").value_or(""));
    ASSERT_TRUE(manifest) << what << ": " << manifest.error().text();
    for (const auto& entry : member(*manifest, "models").items) {
        const fs::path file = models_dir / member(entry, "file_name").text;
        ASSERT_TRUE(fs::exists(file)) << what << ": " << file;
        EXPECT_EQ(fs::file_size(file), model_bytes) << what << ": " << file;
        EXPECT_EQ(member(entry, "size_bytes").text, std::to_string(model_bytes)) << what;
    }
    for (const auto& file : fs::directory_iterator(models_dir)) {
        EXPECT_FALSE(is_temporary(file.path())) << what << ": " << file.path();
    }
}

// Sends one kind of library change again and again until told to stop; a
// daemon that died under it makes requests fail, which is expected here.
class ChangeLoop {
public:
    using Change = std::function<void(std::uint16_t port, std::mt19937& random)>;

    ChangeLoop(std::uint16_t port, unsigned seed, Change change)
        : thread_([this, port, seed, change = std::move(change)] {
              std::mt19937 random(seed);
              while (!stop_) {
                  try {
                      change(port, random);
                  } catch (const std::exception&) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }
              }
          })
    {
    }
    ~ChangeLoop()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

std::vector<std::string> listed_ids(std::uint16_t port)
{
    const auto listed = cv_testing::http_request(port, {.target = "/v1/model-library"});
    std::vector<std::string> ids;
    if (const auto library = json::parse(listed.body)) {
        for (const auto& entry : member(*library, "data").items) ids.push_back(member(entry, "id").text);
    }
    return ids;
}

using CrashTrials = e2e::DaemonTest;

TEST_F(CrashTrials, KilledAtAnyMomentTheLibraryStaysSound)
{
    const fs::path source = home_.path() / "source.gguf";
    write_model(source, model_bytes);
    cv_testing::HttpTestServer server;
    server.script("/remote.gguf", {.body_file = source});

    const std::vector<ChangeLoop::Change> changes = {
        [&](std::uint16_t port, std::mt19937&) {
            cv_testing::http_request(port,
                                     json_post("/v1/model-library/import", R"({"path":")" + source.string() + R"("})"));
        },
        [&](std::uint16_t port, std::mt19937&) {
            const auto body = R"({"url":")" + server.url("/remote.gguf") + R"("})";
            cv_testing::http_request(port, json_post("/v1/model-library/download", body));
        },
        [](std::uint16_t port, std::mt19937& random) {
            const auto ids = listed_ids(port);
            if (ids.empty()) return;
            const auto body = R"({"name":"renamed )" + std::to_string(random()) + R"("})";
            cv_testing::http_request(port,
                                     json_post("/v1/model-library/" + ids[random() % ids.size()] + "/rename", body));
        },
        // Keeps the folder small.
        [](std::uint16_t port, std::mt19937&) {
            const auto ids = listed_ids(port);
            if (ids.size() > 4)
                cv_testing::http_request(port, json_post("/v1/model-library/" + ids.front() + "/remove", ""));
        },
    };

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int trial = 0; trial <= 50; ++trial) {
        const std::string what = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
        ASSERT_TRUE(start()) << what;
        const auto port = port_;
        // Each start finds what the previous daemon was killed in the middle of.
        expect_sound_library(port, home_.models_dir(), what);
        if (::testing::Test::HasFailure() || trial == 50) break;

        std::vector<std::unique_ptr<ChangeLoop>> loops;
        for (std::size_t i = 0; i < changes.size(); ++i)
            loops.push_back(std::make_unique<ChangeLoop>(port, static_cast<unsigned>(random()), changes[i]));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 300));
        daemon_.reset();  // SIGKILL, whatever it is doing; the loops stop after it
    }
}

// The models folder on a file system with room for a small model and the
// manifest only: a tmpfs when the machine allows mounting one, else a file
// size limit on the daemon.
class FullDisk : public e2e::DaemonTest {
protected:
    void SetUp() override
    {
        fs::create_directories(home_.models_dir());
        mounted_ = ::mount("tmpfs", home_.models_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") == 0;
        write_model(home_.path() / "small.gguf", 64 * 1024);
        write_model(home_.path() / "big.gguf", 4 * model_bytes);
        server_.script("/big.gguf", {.body_file = home_.path() / "big.gguf"});
    }
    void TearDown() override
    {
        daemon_.reset();
        if (mounted_) ::umount2(home_.models_dir().c_str(), MNT_DETACH);
    }

    // The daemon with no room for more than the small model.
    [[nodiscard]] ::testing::AssertionResult start_on_a_full_disk()
    {
        if (mounted_) return start();
        // Writing past the limit then fails with EFBIG instead of a signal.
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        const rlimit limited{2 * model_bytes, saved.rlim_max};
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limited);
        launch();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        return listening();
    }

    std::vector<std::string> folder_files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home_.models_dir()))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    cv_testing::HttpTestServer server_;
    bool mounted_ = false;
};

TEST_F(FullDisk, ImportAndDownloadFailCleanlyAndRegisterNothing)
{
    ASSERT_TRUE(start_on_a_full_disk());
    const auto small =
        send(json_post("/v1/model-library/import", R"({"path":")" + (home_.path() / "small.gguf").string() + R"("})"));
    ASSERT_EQ(small.status, 200u) << small.body;
    const auto manifest = cv_common::read_file(home_.models_dir() / "models.json").value();
    const auto files = folder_files();
    const auto listing = send({.target = "/v1/model-library"}).body;
    const std::string cause = mounted_ ? "No space left on device (os error 28)" : "File too large (os error 27)";

    const auto imported =
        send(json_post("/v1/model-library/import", R"({"path":")" + (home_.path() / "big.gguf").string() + R"("})"));
    EXPECT_EQ(imported.status, 400u);
    EXPECT_EQ(imported.body, R"({"error":{"message":"failed to import model: )" + cause +
                                 R"(","type":"invalid_request_error","code":"model_import_failed"}})");
    EXPECT_EQ(folder_files(), files);

    const auto downloaded =
        send(json_post("/v1/model-library/download", R"({"url":")" + server_.url("/big.gguf") + R"("})"));
    EXPECT_EQ(downloaded.status, 200u);
    EXPECT_NE(downloaded.body.find("event: error\n"), std::string::npos) << downloaded.body;
    EXPECT_NE(downloaded.body.find(cause), std::string::npos) << downloaded.body;
    EXPECT_EQ(downloaded.body.find("event: complete"), std::string::npos) << downloaded.body;
    EXPECT_EQ(folder_files(), files);

    EXPECT_EQ(cv_common::read_file(home_.models_dir() / "models.json").value(), manifest);
    EXPECT_EQ(send({.target = "/v1/model-library"}).body, listing);
}

}  // namespace
