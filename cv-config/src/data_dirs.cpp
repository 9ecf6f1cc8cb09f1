/*
 * Resolves the per-user data folders from the home directory and creates them. The home comes from
 * HOME when it is set and non-empty, otherwise from the password database entry of the real user
 * ID. Every folder is built from that home, so a failed lookup fails them all. ensure_dirs
 * resolves and creates the folders in a fixed order and stops at the first failure.
 */
#include "cv_config/data_dirs.hpp"

#include "cv_common/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace cv_config {

using cv_common::fail;

namespace {

std::optional<std::filesystem::path> lookup_home()
{
    // An empty HOME counts as unset, so the password database is consulted instead of building
    // paths at the filesystem root.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // getpwuid_r writes the entry's strings into this caller-owned buffer; if they do not fit, the
    // call fails and the lookup yields nothing.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    return std::nullopt;
}

}  // namespace

cv_common::Result<std::filesystem::path> home_dir()
{
    if (auto home = lookup_home()) return *home;
    return fail("failed to resolve home directory");
}

cv_common::Result<std::filesystem::path> app_support_dir()
{
    auto home = lookup_home();
    if (!home) return fail("failed to resolve platform data directory");
    return *home / "Library" / "Application Support" / "Corvane";
}

cv_common::Result<std::filesystem::path> logs_dir()
{
    auto home = home_dir();
    if (!home) return home;
    return *home / "Library" / "Logs" / "Corvane";
}

cv_common::Result<std::filesystem::path> models_dir()
{
    auto dir = app_support_dir();
    if (!dir) return dir;
    return *dir / "models";
}

namespace {

cv_common::Result<std::filesystem::path> cache_dir()
{
    auto dir = app_support_dir();
    if (!dir) return dir;
    return *dir / "cache";
}

}  // namespace

cv_common::Status ensure_dirs()
{
    using Resolver = cv_common::Result<std::filesystem::path> (*)();
    // Folders are made in this order, and a failure part way leaves the folders made before it in
    // place.
    const Resolver steps[] = {
        app_support_dir,
        models_dir,
        cache_dir,
        logs_dir,
    };
    for (const Resolver resolve : steps) {
        auto dir = resolve();
        if (!dir) return fail(dir.error());
        if (auto created = cv_common::create_dir_all(*dir); !created) return created;
    }
    return {};
}

}  // namespace cv_config
