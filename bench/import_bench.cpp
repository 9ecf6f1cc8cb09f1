// Imports a large file into a fresh model library and copies the same file
// with `cp` followed by `sync`, alternating, and prints the times and the
// ratio of the medians. The source is written first, so both sides read it from the page
// cache and the figures compare the writing path to storage.
//
// Usage: import-bench [--size-mib N] [--rounds N] [--dir FOLDER]

#include "cv_models/registry.hpp"
#include "random_file.hpp"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_import(const fs::path& source, const fs::path& models_dir)
{
    cv_models::ModelRegistry registry(models_dir);
    ::sync();
    const auto start = Clock::now();
    const auto imported = registry.import_model(source, std::nullopt, false);
    const double elapsed = seconds_since(start);
    if (!imported) {
        fmt::print(stderr, "import failed: {}\n", imported.error().message());
        std::exit(1);
    }
    fs::remove_all(models_dir);
    return elapsed;
}

double time_cp_sync(const fs::path& source, const fs::path& destination)
{
    std::string cp = "cp", from = source.string(), to = destination.string();
    char* arguments[] = {cp.data(), from.data(), to.data(), nullptr};
    ::sync();
    const auto start = Clock::now();
    pid_t child = 0;
    int status = 0;
    if (::posix_spawnp(&child, "cp", nullptr, nullptr, arguments, environ) != 0 ||
        ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "cp failed\n");
        std::exit(1);
    }
    ::sync();
    const double elapsed = seconds_since(start);
    fs::remove(destination);
    return elapsed;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t size_mib = 1024;
    int rounds = 3;
    fs::path dir = fs::temp_directory_path();
    CLI::App app("Model import against cp + sync");
    app.add_option("--size-mib", size_mib, "size of the source file in MiB");
    app.add_option("--rounds", rounds, "rounds of each, alternating");
    app.add_option("--dir", dir, "folder on the disk to measure");
    CLI11_PARSE(app, argc, argv);

    const fs::path work = dir / fmt::format("cv-import-bench-{}", ::getpid());
    fs::create_directories(work);
    const fs::path source = work / "source.gguf";
    bench::write_random_file(source, size_mib << 20);

    // The first writes of a fresh file system region are slower for both;
    // one unreported round of each keeps that out of the figures.
    time_import(source, work / "models");
    time_cp_sync(source, work / "copy.gguf");

    std::vector<double> import_times;
    std::vector<double> cp_times;
    for (int round = 0; round < rounds; ++round) {
        const double import_seconds = time_import(source, work / "models");
        const double cp_seconds = time_cp_sync(source, work / "copy.gguf");
        fmt::print("round {}: import {:.3f} s ({:.0f} MiB/s), cp + sync {:.3f} s ({:.0f} MiB/s)\n", round + 1,
                   import_seconds, size_mib / import_seconds, cp_seconds, size_mib / cp_seconds);
        import_times.push_back(import_seconds);
        cp_times.push_back(cp_seconds);
    }
    fs::remove_all(work);

    const double import_median = median(import_times);
    const double cp_median = median(cp_times);
    fmt::print("median of {}: import {:.3f} s, cp + sync {:.3f} s\n", rounds, import_median, cp_median);
    fmt::print("import speed relative to cp + sync: {:.2f}x (target >= 0.90x)\n", cp_median / import_median);
    return 0;
}
