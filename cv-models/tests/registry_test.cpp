/*
 * Tests how ModelRegistry reads and writes models.json in its models folder. An absent file reads
 * as an empty library and creates nothing. Saving writes an exact pretty-printed layout, while
 * to_json gives compact JSON. Loading rebuilds each path from file_name, drops entries whose file
 * is missing or lies outside the folder, and repairs the default. Faults come out as JSON errors
 * with positions, OS errors with their number, or a refusal of non-UTF-8 paths. A save killed at
 * any moment leaves a readable manifest.
 */
#include "cv_models/registry.hpp"
#include "library_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cv_models {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

using Manifest = testing::LibraryTest;

// Builds one compact entry named "N <id>". Its path points outside the models folder so tests can
// see loading replace it. `extra` goes before created_at and must end with a comma.
std::string entry_json(const std::string& id, const std::string& file_name, const std::string& extra = "")
{
    return R"({"id":")" + id + R"(","name":"N )" + id + R"(","file_name":")" + file_name +
           R"(","path":"/elsewhere/x.gguf","size_bytes":4,"source_url":null,"format":"gguf",)" + extra +
           R"("created_at":"2025-03-04T05:06:07+00:00","updated_at":"2025-03-04T05:06:07+00:00"})";
}

TEST_F(Manifest, AbsentFileIsAnEmptyLibraryAndNothingIsCreated)
{
    ModelRegistry registry(models_dir());
    const auto library = registry.list();
    ASSERT_TRUE(library) << library.error().message();
    EXPECT_EQ(library->to_json().value(), R"({"object":"list","default_model_id":null,"data":[]})");
    EXPECT_EQ(registry.default_model().value(), std::nullopt);
    // Listing only reads; the models folder is never made by it.
    EXPECT_FALSE(std::filesystem::exists(models_dir()));
}

TEST_F(Manifest, SavesTheExactLayout)
{
    ModelRegistry registry(models_dir());
    ASSERT_TRUE(registry.save_manifest({}));
    // Two-space indentation and no newline after the closing brace.
    EXPECT_EQ(read_text(registry.manifest_path()), "{\n  \"default_model_id\": null,\n  \"models\": []\n}");

    // The name holds a quote that must be escaped and a non-ASCII letter that is written as-is.
    ManagedModel model{.id = "llama-3-2-3b-instruct",
                       .name = "Llama 3.2 3B Instruct \"ü\"",
                       .file_name = "llama-3-2-3b-instruct.gguf",
                       .path = "/m/llama-3-2-3b-instruct.gguf",
                       .size_bytes = 2019377696,
                       .source_url = std::nullopt,
                       .created_at = "2025-03-04T05:06:07.123456+00:00",
                       .updated_at = "2025-03-04T05:06:07.123456+00:00"};
    ASSERT_TRUE(registry.save_manifest({.default_model_id = model.id, .models = {model}}));
    EXPECT_EQ(read_text(registry.manifest_path()), R"({
  "default_model_id": "llama-3-2-3b-instruct",
  "models": [
    {
      "id": "llama-3-2-3b-instruct",
      "name": "Llama 3.2 3B Instruct \"ü\"",
      "file_name": "llama-3-2-3b-instruct.gguf",
      "path": "/m/llama-3-2-3b-instruct.gguf",
      "size_bytes": 2019377696,
      "source_url": null,
      "format": "gguf",
      "created_at": "2025-03-04T05:06:07.123456+00:00",
      "updated_at": "2025-03-04T05:06:07.123456+00:00"
    }
  ]
})");
    // format is not set above, yet both outputs carry "gguf".
    EXPECT_EQ(
        model.to_json().value(),
        R"({"id":"llama-3-2-3b-instruct","name":"Llama 3.2 3B Instruct \"ü\"","file_name":"llama-3-2-3b-instruct.gguf",)"
        R"("path":"/m/llama-3-2-3b-instruct.gguf","size_bytes":2019377696,"source_url":null,"format":"gguf",)"
        R"("created_at":"2025-03-04T05:06:07.123456+00:00","updated_at":"2025-03-04T05:06:07.123456+00:00"})");
}

// Of the seven entries, only a, c and the second a (d.gguf) survive. b has no file, and
// "../secret.gguf", ".." and "" escape the folder or name no file, even though secret.gguf exists
// one level up. The default "b" is dropped and becomes "a", the first entry kept.
TEST_F(Manifest, LoadRebuildsPathsDropsMissingFilesAndRepairsTheDefault)
{
    write_file("models/a.gguf");
    write_file("models/c.gguf");
    write_file("models/d.gguf");
    write_file("models/\xff.gguf");
    write_file("secret.gguf");
    write_file("models/models.json", R"({"default_model_id":"b","unknown":1,"models":[)" + entry_json("a", "a.gguf") +
                                         "," + entry_json("b", "b.gguf") + "," +
                                         entry_json("c", "c.gguf", R"("extra":[1],)") + "," +
                                         entry_json("a", "d.gguf") + "," + entry_json("up", "../secret.gguf") + "," +
                                         entry_json("dot", "..") + "," + entry_json("empty", "") + "]}");
    ModelRegistry registry(models_dir());
    const auto manifest = registry.load_manifest();
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_THAT(manifest->models,
                ElementsAre(Field(&ManagedModel::file_name, "a.gguf"), Field(&ManagedModel::file_name, "c.gguf"),
                            Field(&ManagedModel::file_name, "d.gguf")));
    // The stored "/elsewhere/x.gguf" is ignored; the path is the models folder plus file_name.
    EXPECT_EQ(manifest->models[0].path, (models_dir() / "a.gguf").string());
    EXPECT_EQ(manifest->models[0].source_url, std::nullopt);
    EXPECT_EQ(manifest->default_model_id, "a");
    // Two entries share an id: lookups find the first.
    EXPECT_EQ(registry.default_model().value()->file_name, "a.gguf");

    // The repair reaches the file only at the next save, which drops unknown keys.
    EXPECT_THAT(read_text(registry.manifest_path()), HasSubstr("\"b\""));
    // Setting a default saves the repaired manifest. The unknown top-level key, the entry's extra
    // key and the escaping entry all disappear from the file.
    ASSERT_TRUE(registry.set_default_model("c"));
    const auto saved = read_text(registry.manifest_path());
    EXPECT_THAT(saved, Not(HasSubstr("unknown")));
    EXPECT_THAT(saved, Not(HasSubstr("extra")));
    EXPECT_THAT(saved, Not(HasSubstr("secret")));
    EXPECT_THAT(saved, EndsWith("]\n}"));
}

// list() rereads the file on each call, so each rewrite below shows up on the same registry. An
// explicit or absent null stays null. A default whose file is gone moves to "a". Once a.gguf is
// removed too, nothing is left.
TEST_F(Manifest, DefaultFollowsTheFilesOnDisk)
{
    write_file("models/a.gguf");
    const std::string models =
        R"("models":[)" + entry_json("a", "a.gguf") + "," + entry_json("gone", "gone.gguf") + "]}";
    ModelRegistry registry(models_dir());

    write_file("models/models.json", R"({"default_model_id":null,)" + models);
    EXPECT_EQ(registry.list()->default_model_id, std::nullopt);

    write_file("models/models.json", R"({)" + models);
    EXPECT_EQ(registry.list()->default_model_id, std::nullopt);

    write_file("models/models.json", R"({"default_model_id":"gone",)" + models);
    EXPECT_EQ(registry.list()->default_model_id, "a");

    std::filesystem::remove(models_dir() / "a.gguf");
    const auto library = registry.list();
    EXPECT_EQ(library->default_model_id, std::nullopt);
    EXPECT_TRUE(library->data.empty());
}

// The cases cover empty text, an array at top level, a missing or duplicated `models`, an entry
// without the required `format`, a negative size, and trailing text after the object.
TEST_F(Manifest, ReadFaultsAreJsonErrorsWithPositions)
{
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "at line 1 column 0"},
        {"[]", "at line 1 column"},
        {R"({"default_model_id":null})", "missing field `models` at line 1 column"},
        {R"({"models":[],"models":[]})", "duplicate field `models` at line 1 column"},
        {R"({"models":[{"id":"a","name":"a","file_name":"a.gguf","path":"p","size_bytes":1,"created_at":"t","updated_at":"t"}]})",
         "missing field `format` at line 1 column"},
        {R"({"models":[{"id":"a","name":"a","file_name":"a.gguf","path":"p","size_bytes":-1,"format":"gguf","created_at":"t","updated_at":"t"}]})",
         " at line 1 column"},
        {R"({"models":[]} x)", " at line 1 column"},
    };
    ModelRegistry registry(models_dir());
    for (const auto& c : cases) {
        write_file("models/models.json", c.text);
        const auto library = registry.list();
        ASSERT_FALSE(library) << c.text;
        EXPECT_THAT(library.error().message(), HasSubstr(c.message)) << c.text;
        EXPECT_THAT(library.error().message(), MatchesRegex(".+ at line [0-9]+ column [0-9]+")) << c.text;
        // Nothing rewrites a manifest that does not parse.
        EXPECT_FALSE(registry.set_default_model("a"));
        EXPECT_EQ(read_text(registry.manifest_path()), c.text);
    }
}

TEST_F(Manifest, FileSystemFaultsCarryTheOsErrorNumber)
{
    // A folder named models.json makes reading fail at the OS level.
    std::filesystem::create_directories(models_dir() / "models.json");
    ModelRegistry registry(models_dir());
    EXPECT_THAT(registry.list().error().message(), MatchesRegex(".+ \\(os error [0-9]+\\)"));

    // A regular file where a folder must be created makes saving fail.
    write_file("blocker");
    ModelRegistry blocked(root() / "blocker" / "models");
    EXPECT_THAT(blocked.save_manifest({}).error().message(), MatchesRegex(".+ \\(os error [0-9]+\\)"));
}

TEST_F(Manifest, APathThatIsNotUtf8CannotBeWritten)
{
    ModelRegistry registry(models_dir());
    ModelManifest manifest;
    // Only the path is set, and it contains a byte that is not valid UTF-8.
    manifest.models.emplace_back().path = "/m/\xff.gguf";
    EXPECT_EQ(registry.save_manifest(manifest).error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(manifest.models[0].to_json().error().message(), "path contains invalid UTF-8 characters");
    // The check happens before any file is written.
    EXPECT_FALSE(std::filesystem::exists(registry.manifest_path()));
}

// A writer killed at any moment leaves the old or the new manifest, never a torn one.
TEST_F(Manifest, SurvivesAWriterKilledMidWrite)
{
    ModelRegistry registry(models_dir());
    write_file("models/a.gguf");
    ManagedModel model;
    model.id = "a";
    model.name = std::string(64 * 1024, 'n');  // a write large enough to be cut
    model.file_name = "a.gguf";
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child saves forever with a growing size_bytes, so SIGKILL lands at an arbitrary
        // point of some save. On failure it uses _exit, which skips exit handlers inherited from
        // the test process.
        if (child == 0) {
            ::close(ready[0]);
            for (unsigned i = 0;; ++i) {
                model.size_bytes = i;
                if (!registry.save_manifest(ModelManifest{.default_model_id = "a", .models = {model}})) _exit(1);
                // Signals only after four complete saves, so a whole manifest already exists when
                // the kill comes.
                if (i == 3 && ::write(ready[1], "x", 1) != 1) _exit(1);
            }
        }
        ::close(ready[1]);
        char signal_byte = 0;
        // Blocks until the child has signalled.
        ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A death by signal shows the kill ended the child, not _exit(1) from a failed save.
        ASSERT_TRUE(WIFSIGNALED(status));

        // The entry survives loading because a.gguf was written before the rounds began.
        const auto manifest = registry.load_manifest();
        ASSERT_TRUE(manifest) << manifest.error().message();
        ASSERT_EQ(manifest->models.size(), 1u);
        EXPECT_EQ(manifest->models[0].name, model.name);
    }
}

}  // namespace
}  // namespace cv_models
