/*
 * Checks that a partial download is resumed only from a pair of regular files in the models
 * folder: `m.download.gguf` holding the bytes so far, and `m.download.json` whose first line is
 * the URL and whose second line is the validator. Planted links and FIFOs are refused. Creating a
 * new partial still succeeds, and nothing a link points at is changed. Each case starts from an
 * empty models folder, so one case's plants cannot affect the next.
 */
#include "download/partial_download.hpp"
#include "library_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace cv_models {
namespace {

using PartialDownloads = testing::LibraryTest;

// Lookups must match this URL against the record's first line.
const std::string url = "http://127.0.0.1:1/m.gguf";

// What is planted under a download's names is never followed, written or
// resumed: a link to another file, a record that is a link, a FIFO.
TEST_F(PartialDownloads, OnlyRegularFilesOfTheirOwnAreUsed)
{
    const auto victim = write_file("victim", "keep me");
    const auto elsewhere = write_file("elsewhere.json", url + "\n\"v1\"\n");
    struct Case {
        std::string name;
        std::function<void()> plant;
        // Whether a new download must take another name than the planted one.
        bool name_taken;
    };
    // Where the partial name holds a link or FIFO, a new download must get another name. Where
    // only the record is a link, the partial is a plain file and its name is expected to be
    // reused.
    const Case cases[] = {
        {"partial file is a link",
         [&] {
             write_file("models/m.download.json", url + "\n\"v1\"\n");
             std::filesystem::create_symlink(victim, models_dir() / "m.download.gguf");
         },
         true},
        {"record is a link",
         [&] {
             write_file("models/m.download.gguf", "GGUF partial");
             std::filesystem::create_symlink(elsewhere, models_dir() / "m.download.json");
         },
         false},
        {"partial file is a FIFO",
         [&] {
             write_file("models/m.download.json", url + "\n\"v1\"\n");
             ASSERT_EQ(::mkfifo((models_dir() / "m.download.gguf").c_str(), 0600), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(models_dir());
        std::filesystem::create_directories(models_dir());
        c.plant();

        EXPECT_FALSE(find_partial_download(models_dir(), url));
        const auto created = create_partial_download(models_dir(), "m");
        ASSERT_TRUE(created) << created.error().message();
        EXPECT_EQ(created->path != models_dir() / "m.download.gguf", c.name_taken);
        // symlink_status does not follow links, so a created path that is itself a link fails this
        // check.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(created->path)));
        EXPECT_EQ(read_text(victim), "keep me");
    }
    // Only the record-link case points here, so the check runs once after every case has had its
    // chance to write through it.
    EXPECT_EQ(read_text(elsewhere), url + "\n\"v1\"\n");
}

TEST_F(PartialDownloads, APairOfRegularFilesIsResumed)
{
    write_file("models/m.download.json", url + "\n\"v1\"\n");
    write_file("models/m.download.gguf", "GGUF partial");
    const auto found = find_partial_download(models_dir(), url);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, models_dir() / "m.download.gguf");
    // 12 is the length of "GGUF partial": 4 + 1 + 7 bytes.
    EXPECT_EQ(found->size, 12u);
    // The validator is the record's second line without its newline, quotes kept.
    EXPECT_EQ(found->validator, "\"v1\"");
}

}  // namespace
}  // namespace cv_models
