/*
 * Exercises ModelRegistry's changes to a models folder: importing GGUF files, renaming, removing,
 * choosing the default, announcing default changes and clearing leftovers. Each test gets a fresh
 * temporary root from the fixture, builds a registry on models_dir() and feeds it source files
 * written under that root. It then checks the returned entry, list(), the manifest on disk and the
 * folder's file names from library_files(). Failure cases compare the exact error text and also
 * check that no file, entry or models folder was created.
 */
#include "cv_models/registry.hpp"
#include "cv_testing/gguf_bytes.hpp"
#include "library_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace cv_models {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

using LibraryChanges = testing::LibraryTest;

// Entry ids in manifest order, so tests can assert the order in which list() returns entries.
std::vector<std::string> ids(const ModelLibrary& library)
{
    std::vector<std::string> out;
    for (const auto& model : library.data) out.push_back(model.id);
    return out;
}

// The name is the source stem with the extension stripped whatever its case, the id is the slug of
// that name ('Qwen2.5 7B.Q4_K_M' becomes 'qwen2-5-7b-q4-k-m'), and the copy keeps the extension as
// the source wrote it ('.GGUF').
TEST_F(LibraryChanges, ImportCopiesTheFileAndNamesItFromTheSource)
{
    const std::string content = cv_testing::gguf_bytes("tensor data");
    const auto source = write_file("in/Qwen2.5 7B.Q4_K_M.GGUF", content);
    ModelRegistry registry(models_dir());

    // With false as the last argument the first entry still becomes the default, because the
    // library had none.
    const auto first = registry.import_model(source, std::nullopt, false);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->name, "Qwen2.5 7B.Q4_K_M");
    EXPECT_EQ(first->id, "qwen2-5-7b-q4-k-m");
    EXPECT_EQ(first->file_name, "qwen2-5-7b-q4-k-m.GGUF");
    EXPECT_EQ(first->path, (models_dir() / "qwen2-5-7b-q4-k-m.GGUF").string());
    EXPECT_EQ(first->size_bytes, content.size());
    EXPECT_EQ(first->source_url, std::nullopt);
    EXPECT_EQ(first->format, "gguf");
    // created_at is a UTC ISO-8601 stamp ending in +00:00, and a new entry's updated_at starts out
    // equal to it.
    EXPECT_THAT(first->created_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\\+00:00"));
    EXPECT_EQ(first->updated_at, first->created_at);
    EXPECT_EQ(read_text(first->path), content);
    EXPECT_EQ(registry.list()->default_model_id, first->id);

    // Importing the same source again gives the same name, but its slug is taken, so the id gets a
    // 32-hex-digit suffix and the file name follows the suffixed id.
    const auto second = registry.import_model(source, std::nullopt, false);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_THAT(second->id, MatchesRegex("qwen2-5-7b-q4-k-m-[0-9a-f]{32}"));
    EXPECT_EQ(second->file_name, second->id + ".GGUF");
    EXPECT_EQ(registry.list()->default_model_id, first->id);

    // A requested name is trimmed (' Third ' becomes 'Third') and its slug becomes the id; true
    // moves the default to the new entry.
    const auto third = registry.import_model(source, std::string(" Third "), true);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->name, "Third");
    const auto library = registry.list();
    EXPECT_EQ(library->default_model_id, "third");
    EXPECT_THAT(ids(*library), ElementsAre(first->id, second->id, "third"));
    // list() and the manifest read back from disk hold the same entries in the same order.
    EXPECT_EQ(registry.load_manifest()->models, library->data);

    // Nothing but the entries' files and the manifest is left behind.
    EXPECT_EQ(library_files().size(), 4u);
}

// Within one file system the kernel copies; from another (tmpfs here) the
// copy falls back to the user buffer. Both must give the same bytes.
TEST_F(LibraryChanges, ImportCopiesEveryByteFromAnyFileSystem)
{
    // 9 MiB plus 123 bytes of seeded noise: the size is not a multiple of any block size, so the
    // short tail must be copied too, and the fixed seed makes any failure repeatable.
    std::string tensors(9 * 1024 * 1024 + 123, '\0');
    std::mt19937 random(7);
    for (auto& byte : tensors) byte = static_cast<char>(random());
    const std::string content = cv_testing::gguf_bytes(tensors);
    ModelRegistry registry(models_dir());

    std::vector<std::filesystem::path> sources = {write_file("in/big.gguf", content)};
    // The second source exists only where /dev/shm does; it is named after the temporary root so
    // that it does not clash with other runs.
    if (std::filesystem::is_directory("/dev/shm")) {
        sources.push_back(std::filesystem::path("/dev/shm") / (root().filename().string() + ".gguf"));
        std::ofstream(sources.back(), std::ios::binary) << content;
    }
    for (const auto& source : sources) {
        const auto imported = registry.import_model(source, std::nullopt, false);
        ASSERT_TRUE(imported) << source << ": " << imported.error().message();
        EXPECT_EQ(imported->size_bytes, content.size());
        // EXPECT_TRUE on == keeps a failure from printing both 9 MiB strings.
        EXPECT_TRUE(read_text(imported->path) == content) << source;
    }
    // The /dev/shm copy lies outside root(), so it is removed here.
    if (sources.size() > 1) std::filesystem::remove(sources.back());
}

// Checks run in a fixed order: a NUL in the path, then existence, then whether the path is a
// regular file, then the extension. The cases are chosen so that the earlier check wins:
// missing.bin fails on existence rather than extension, and fifo.gguf fails on type.
TEST_F(LibraryChanges, ImportChecksExistenceThenTypeThenExtension)
{
    std::filesystem::create_directories(root() / "dir.gguf");
    write_file("model.bin");
    write_file("model.gguf.part");
    write_file(".gguf");
    ASSERT_EQ(::mkfifo((root() / "fifo.gguf").c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    // The explicit 17 keeps the embedded NUL (11 characters, the NUL, then '.gguf'); building the
    // string from the literal alone would stop at the NUL.
    const Case cases[] = {
        // The system would read only up to the NUL: the password file here.
        {std::string("/etc/passwd\0.gguf", 17), "model path must not contain a NUL character"},
        {root() / "missing.gguf", "model path does not exist: "},
        {root() / "fifo.gguf", "model path is not a file: "},
        {root() / "missing.bin", "model path does not exist: "},
        {root() / "dir.gguf", "model path is not a file: "},
        {root() / "model.bin", "model file must use .gguf extension: "},
        {root() / "model.gguf.part", "model file must use .gguf extension: "},
        {root() / ".gguf", "model file must use .gguf extension: "},
    };
    ModelRegistry registry(models_dir());
    for (const auto& c : cases) {
        const auto imported = registry.import_model(c.path, std::nullopt, false);
        ASSERT_FALSE(imported) << c.path;
        // Messages ending in ': ' are completed with the offending path; the NUL message stands
        // alone.
        const bool names_path = c.message.ends_with(": ");
        EXPECT_EQ(imported.error().message(), names_path ? c.message + c.path.string() : c.message);
    }
    // No refused import creates the models folder.
    EXPECT_FALSE(std::filesystem::exists(models_dir()));
}

// A GGUF file whose 4 bytes at `offset` are replaced by `number`.
std::string gguf_with(std::size_t offset, std::uint32_t number)
{
    // Starts from the fixture's default bytes; the length is unchanged because exactly sizeof
    // number bytes are replaced, so offset plus 4 must lie within the string.
    std::string bytes = cv_testing::gguf_bytes();
    // The number's bytes are copied as laid out in memory, that is, in host byte order.
    bytes.replace(offset, sizeof number, reinterpret_cast<const char*>(&number), sizeof number);
    return bytes;
}

// Every case rewrites the same source path and expects the exact message. Non-GGUF content is
// quoted up to its first line break, with control and non-ASCII bytes escaped; a broken header
// names the field and the value it found.
TEST_F(LibraryChanges, ImportRefusesWhatIsNotAGgufModelAndSaysWhatItFound)
{
    // Byte offsets, within the default gguf_bytes() output, of the version, the tensor count and
    // the type of the first metadata key.
    constexpr std::size_t version_at = 4, tensor_count_at = 8, first_type_at = 52;
    const std::string random_start = "\x8f\x03\x1b[2J\xff";
    struct Case {
        std::string content;
        std::string message;
    };
    // The last two cases are a header cut off after 40 bytes and a gguf_bytes built from two empty
    // strings, which the importer reports as lacking general.architecture.
    const Case cases[] = {
        {"hello world", "not a GGUF file: it starts with `hello world`"},
        {"<!DOCTYPE html>\n<html><body>Not Found</body></html>",
         "not a GGUF file: it starts with `<!DOCTYPE html>\\n`"},
        {random_start, "not a GGUF file: it starts with `\\x8f\\x03\\x1b[2J\\xff`"},
        {"", "not a GGUF file: it is empty"},
        {"GGU", "not a GGUF file: it starts with `GGU`"},
        {gguf_with(version_at, 1), "unsupported GGUF version 1 (versions 2 and 3 are read)"},
        {gguf_with(tensor_count_at, 0), "the GGUF file holds no tensors"},
        {gguf_with(first_type_at, 99), "GGUF metadata key `general.architecture` has unknown type 99"},
        {cv_testing::gguf_bytes().substr(0, 40), "the GGUF file ends inside its header"},
        {cv_testing::gguf_bytes("", ""), "the GGUF file names no architecture (general.architecture)"},
    };
    ModelRegistry registry(models_dir());
    for (const auto& c : cases) {
        const auto imported = registry.import_model(write_file("in/m.gguf", c.content), std::nullopt, false);
        ASSERT_FALSE(imported) << c.message;
        EXPECT_EQ(imported.error().message(), c.message);
    }
    // Even content failures leave no models folder behind.
    EXPECT_FALSE(std::filesystem::exists(models_dir()));
}

// remove_model with false keeps the copied file in the folder. Importing that very file must copy
// it under a new suffixed file name rather than write over it, while the freed id 'm' is used
// again.
TEST_F(LibraryChanges, ImportNeverWritesOverAnExistingFile)
{
    ModelRegistry registry(models_dir());
    const auto first =
        registry.import_model(write_file("in/m.gguf", cv_testing::gguf_bytes("original")), std::nullopt, false);
    ASSERT_TRUE(first);
    ASSERT_TRUE(registry.remove_model(first->id, false));

    // The file left in the folder is imported again: same id, another file name.
    const auto again = registry.import_model(first->path, std::nullopt, false);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->id, "m");
    EXPECT_THAT(again->file_name, MatchesRegex("m-[0-9a-f]{32}\\.gguf"));
    // Both the original copy and the new copy hold the original bytes.
    EXPECT_EQ(read_text(first->path), cv_testing::gguf_bytes("original"));
    EXPECT_EQ(read_text(again->path), cv_testing::gguf_bytes("original"));
}

// A manifest that cannot be parsed ('{') makes the import fail after the copy could already have
// started, so the copy must be dropped as well.
TEST_F(LibraryChanges, FailedImportLeavesNoFileAndNoEntry)
{
    ModelRegistry registry(models_dir());
    ASSERT_TRUE(registry.import_model(write_file("in/a.gguf"), std::nullopt, false));
    const auto before = read_text(registry.manifest_path());
    write_file("models/models.json", "{");

    const auto unreadable = write_file("in/secret.gguf");
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    // access() can report a file as readable even with no permissions, and then that source cannot
    // fail and is skipped.
    const bool can_read_anyway = ::access(unreadable.c_str(), R_OK) == 0;  // as root
    for (const auto& source : {write_file("in/b.gguf"), unreadable}) {
        if (source == unreadable && can_read_anyway) continue;
        const auto imported = registry.import_model(source, std::nullopt, false);
        ASSERT_FALSE(imported) << source;
        // The two files are a.gguf and the broken models.json; no copy is left behind.
        EXPECT_EQ(library_files().size(), 2u) << source;
    }
    // A failed import leaves the broken manifest byte for byte.
    EXPECT_EQ(read_text(registry.manifest_path()), "{");
    // Restoring the saved manifest shows that no entry was added while it was broken.
    write_file("models/models.json", before);
    EXPECT_EQ(registry.list()->data.size(), 1u);
}

// The tab becomes a space and the ends are trimmed. The id, file name and created_at are
// unchanged, and updated_at is GE rather than GT because the rename may fall within the same clock
// tick.
TEST_F(LibraryChanges, RenameCleansTheNameAndStampsTheChange)
{
    ModelRegistry registry(models_dir());
    const auto model = registry.import_model(write_file("in/m.gguf"), std::nullopt, false).value();

    const auto renamed = registry.rename_model(model.id, " New\tname ");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(renamed->name, "New name");
    EXPECT_EQ(renamed->id, model.id);
    EXPECT_EQ(renamed->file_name, model.file_name);
    EXPECT_EQ(renamed->created_at, model.created_at);
    EXPECT_GE(renamed->updated_at, model.updated_at);
    EXPECT_EQ(registry.list()->data, std::vector{*renamed});

    // An empty name cleans to the placeholder rather than being refused.
    EXPECT_EQ(registry.rename_model(model.id, "").value().name, "Untitled Model");
}

// Removing the default moves it to the first remaining entry in manifest order. true also deletes
// the entry's file; false leaves it in the folder.
TEST_F(LibraryChanges, RemoveMovesTheDefaultToTheFirstRemainingEntry)
{
    ModelRegistry registry(models_dir());
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_TRUE(registry.import_model(write_file(std::string("in/") + name + ".gguf"), std::nullopt, false));
    }
    ASSERT_TRUE(registry.set_default_model("b"));

    const auto removed = registry.remove_model("b", true);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->id, "b");
    EXPECT_FALSE(std::filesystem::exists(removed->path));
    EXPECT_TRUE(std::filesystem::exists(root() / "in/b.gguf"));  // the import's source is never touched
    EXPECT_EQ(registry.list()->default_model_id, "a");

    // Removing an entry that is not the default leaves the default alone and, with false, keeps
    // c.gguf on disk.
    ASSERT_TRUE(registry.remove_model("c", false));
    EXPECT_TRUE(std::filesystem::exists(models_dir() / "c.gguf"));
    EXPECT_EQ(registry.list()->default_model_id, "a");
    // The freed id 'c' can be used again even though c.gguf is still in the folder.
    EXPECT_EQ(registry.import_model(write_file("in/c.gguf"), std::nullopt, false).value().id, "c");

    ASSERT_TRUE(registry.remove_model("c", true));
    ASSERT_TRUE(registry.remove_model("a", true));
    const auto library = registry.list();
    // Removing the last entry leaves no default.
    EXPECT_EQ(library->default_model_id, std::nullopt);
    EXPECT_TRUE(library->data.empty());
}

// set_default_model returns the chosen entry, accepts the current default again, and leaves the
// entries and their order unchanged.
TEST_F(LibraryChanges, SetDefaultChangesOnlyTheDefault)
{
    ModelRegistry registry(models_dir());
    const auto a = registry.import_model(write_file("in/a.gguf"), std::nullopt, false).value();
    const auto b = registry.import_model(write_file("in/b.gguf"), std::nullopt, false).value();

    EXPECT_EQ(registry.set_default_model("b").value(), b);
    EXPECT_EQ(registry.default_model().value(), b);
    EXPECT_EQ(registry.set_default_model("b").value(), b);
    EXPECT_EQ(registry.list()->data, (std::vector{a, b}));
}

TEST_F(LibraryChanges, EveryChangeOfTheDefaultIsAnnouncedOnceSaved)
{
    ModelRegistry registry(models_dir());
    std::vector<std::string> announced;
    Status answer;
    // The callback checks that the manifest on disk already names the new default, so it runs only
    // after the change is saved.
    registry.set_default_changed([&](const std::optional<ManagedModel>& model) -> Status {
        EXPECT_EQ(registry.load_manifest()->default_model_id, model ? std::optional(model->id) : std::nullopt);
        announced.push_back(model ? model->id : "none");
        return answer;
    });

    ASSERT_TRUE(registry.import_model(write_file("in/a.gguf"), std::nullopt, false));  // the first becomes the default
    ASSERT_TRUE(registry.import_model(write_file("in/b.gguf"), std::nullopt, false));
    ASSERT_TRUE(registry.import_model(write_file("in/c.gguf"), std::nullopt, true));
    ASSERT_TRUE(registry.set_default_model("a"));
    ASSERT_TRUE(registry.set_default_model("a"));
    ASSERT_TRUE(registry.rename_model("a", "A"));
    ASSERT_TRUE(registry.remove_model("c", true));
    ASSERT_TRUE(registry.remove_model("a", false));  // the default moves to b
    ASSERT_TRUE(registry.remove_model("b", true));   // and then there is none
    // Nine changes give six announcements. Importing b and removing the non-default c announce
    // nothing, and only one 'a' comes from the repeated set_default("a") and the renaming of the
    // default.
    EXPECT_THAT(announced, ElementsAre("a", "c", "a", "a", "b", "none"));

    // A failure to hear of it is the change's failure; the library has changed.
    answer = cv_common::fail("config.json is read-only");
    const auto d = registry.import_model(write_file("in/d.gguf"), std::nullopt, true);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "config.json is read-only");
    EXPECT_EQ(registry.list()->default_model_id, "d");
    EXPECT_TRUE(std::filesystem::exists(models_dir() / "d.gguf"));
}

TEST_F(LibraryChanges, UnknownIdsChangeNothing)
{
    ModelRegistry registry(models_dir());
    const auto model = registry.import_model(write_file("in/m.gguf"), std::nullopt, false).value();
    std::filesystem::remove(write_file("models/gone.gguf"));
    const auto before = read_text(registry.manifest_path());

    // 'm.gguf' is the entry's file name, not its id, so it finds nothing; neither does the empty
    // id.
    for (const std::string id : {"missing", "m.gguf", ""}) {
        EXPECT_EQ(registry.rename_model(id, "x").error().message(), "model not found: " + id);
        EXPECT_EQ(registry.set_default_model(id).error().message(), "model not found: " + id);
        EXPECT_EQ(registry.remove_model(id, true).error().message(), "model not found: " + id);
    }
    // Failed lookups leave the manifest byte for byte.
    EXPECT_EQ(read_text(registry.manifest_path()), before);

    // An entry whose file vanished can no longer be found.
    std::filesystem::remove(model.path);
    EXPECT_EQ(registry.remove_model(model.id, true).error().message(), "model not found: m");
}

// Mixed changes from many threads: the manifest ends up holding exactly the
// entries that were imported and not removed, each once.
// Half the threads work through a second registry on the same folder, as a
// second daemon sharing the HOME would: only the lock file orders them.
TEST_F(LibraryChanges, ConcurrentChangesAreNeverLost)
{
    // Two registries on one folder, so that changes are ordered by the folder's lock file rather
    // than by a single registry object.
    const std::shared_ptr<ModelRegistry> registries[] = {std::make_shared<ModelRegistry>(models_dir()),
                                                         std::make_shared<ModelRegistry>(models_dir())};
    // Every import uses the same source, so every id after the first 'shared-name' needs a random
    // suffix.
    const auto source = write_file("in/Shared Name.gguf");
    std::mutex expected_mutex;
    // Updated only after a change succeeds, under expected_mutex because all threads write to it.
    std::map<std::string, std::string> expected;  // id -> name
    std::atomic<int> failures = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto& registry = registries[t % 2];
            // Per-thread seeds make each thread's choice of operations repeatable, though not how
            // the threads interleave.
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<std::string> mine;
            for (int op = 0; op < 50; ++op) {
                const auto choice = random() % 3;
                // Import when nothing is owned, so rename and remove always have an id to pick;
                // each thread only touches ids it imported itself.
                if (choice == 0 || mine.empty()) {
                    const auto model = registry->import_model(source, std::nullopt, false);
                    if (!model) {
                        ++failures;
                        continue;
                    }
                    mine.push_back(model->id);
                    std::lock_guard guard(expected_mutex);
                    expected[model->id] = model->name;
                } else if (choice == 1) {
                    const auto& id = mine[random() % mine.size()];
                    const auto name = "t" + std::to_string(t) + "-" + std::to_string(op);
                    if (!registry->rename_model(id, name)) {
                        ++failures;
                        continue;
                    }
                    std::lock_guard guard(expected_mutex);
                    expected[id] = name;
                } else {
                    const auto at = mine.begin() + static_cast<std::ptrdiff_t>(random() % mine.size());
                    if (!registry->remove_model(*at, true)) {
                        ++failures;
                        continue;
                    }
                    std::lock_guard guard(expected_mutex);
                    expected.erase(*at);
                    mine.erase(at);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Any failed operation counts, since no operation here should fail.
    EXPECT_EQ(failures, 0);

    const auto library = registries[0]->list();
    ASSERT_TRUE(library) << library.error().message();
    std::map<std::string, std::string> listed;
    // emplace returning false means an id is listed twice.
    for (const auto& model : library->data) EXPECT_TRUE(listed.emplace(model.id, model.name).second) << model.id;
    EXPECT_EQ(listed, expected);
    std::vector<std::string> file_names;
    for (const auto& model : library->data) file_names.push_back(model.file_name);
    file_names.push_back("models.json");
    // The folder holds exactly the listed entries' files plus the manifest, with no copy left by
    // any removal or import.
    EXPECT_THAT(library_files(), UnorderedElementsAreArray(file_names));
}

TEST_F(LibraryChanges, LeftoversGoUnlessARunningTransferHoldsThemOrTheyCanBeResumed)
{
    ModelRegistry registry(models_dir());
    ASSERT_TRUE(registry.import_model(write_file("in/a.gguf"), std::nullopt, false));
    // The first pass removes three: the partial import, the manifest temporary file and the
    // unlocked download. The locked download, the download with a .json beside it and the unlisted
    // .gguf stay.
    for (const char* name : {".import-1f.partial", "models.json.tmp-2e", "gone.download.gguf", "held.download.gguf",
                             "resumable.download.gguf", "resumable.download.json", "unlisted.gguf"})
        write_file(std::filesystem::path("models") / name);
    // An exclusive flock held on this descriptor marks the download as belonging to a running
    // transfer.
    const int held = ::open((models_dir() / "held.download.gguf").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(registry.remove_leftovers(), 3u);
    EXPECT_THAT(library_files(), ElementsAre("a.gguf", "held.download.gguf", "models.json", "resumable.download.gguf",
                                             "resumable.download.json", "unlisted.gguf"));
    ::close(held);
    // Closing the descriptor drops the lock, so held.download.gguf is now removed.
    EXPECT_EQ(registry.remove_leftovers(), 1u);
}

}  // namespace
}  // namespace cv_models
