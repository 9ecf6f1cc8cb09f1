/*
 * Tests the naming helpers without touching disk: lookup by id or name, cleaning display names,
 * slugging, deriving names from paths and URLs, and making ids and file names unique against a
 * manifest. Random suffixes differ per call, so uniqueness cases match a 32-hex-digit pattern
 * instead of exact text.
 */
#include "cv_models/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace cv_models {
namespace {

using ::testing::MatchesRegex;

// One table row: the input and the exact expected output.
struct Case {
    std::string input;
    std::string expected;
};

// A manifest whose single entry is also the default, so uniqueness checks see that id and file
// name as taken.
ModelManifest manifest_with(std::string id, std::string file_name)
{
    ManagedModel model;
    model.id = std::move(id);
    model.file_name = std::move(file_name);
    return {.default_model_id = model.id, .models = {model}};
}

// An exact id wins first: 'qwen' is entry 0's id and entry 1's name, and index 0 is returned. Then
// comes an exact name, then a name ignoring case. 'TWIN' matches no id, so ids compare
// case-sensitively, and its case-free name match hits two entries. Such ambiguities list the ids.
TEST(FindModel, TakesAnIdThenANameThenANameIgnoringCase)
{
    std::vector<ManagedModel> models(5);
    const std::pair<std::string, std::string> entries[] = {
        {"qwen", "Qwen 2.5"}, {"llama", "qwen"}, {"twin", "Twin"}, {"twin-2", "Twin"}, {"tiny", "tiny"}};
    for (std::size_t i = 0; i < models.size(); ++i) std::tie(models[i].id, models[i].name) = entries[i];
    const struct {
        std::string key;
        std::optional<std::size_t> index;
        std::string failure;
    } cases[] = {
        {"qwen", 0, ""},  // an id before a name
        {"Qwen 2.5", 0, ""},
        {"qwen 2.5", 0, ""},
        {"TINY", 4, ""},
        {"Twin", std::nullopt, "model_ambiguous: model name 'Twin' matches several models: twin, twin-2"},
        {"twin", 2, ""},  // the id
        {"TWIN", std::nullopt, "model_ambiguous: model name 'TWIN' matches several models: twin, twin-2"},
        {"nope", std::nullopt, "model_not_found: model not found: nope"},
        {"", std::nullopt, "model_not_found: model not found: "},
    };
    for (const auto& [key, index, failure] : cases) {
        const auto found = find_model(models, key);
        if (index) {
            ASSERT_TRUE(found) << key << ": " << found.error().message();
            EXPECT_EQ(*found, *index) << key;
        } else {
            ASSERT_FALSE(found) << key;
            // The error code and message are joined so that one string checks both.
            EXPECT_EQ(found.error().code() + ": " + found.error().message(), failure) << key;
        }
    }
}

// The ends lose Unicode white space (U+3000, U+00A0, U+2028, U+0085), and each tab, CR or LF
// inside becomes one space without collapsing, so '\r\n' gives two spaces. Empty or blank input
// becomes 'Untitled Model'.
TEST(CleanName, TrimsUnicodeWhiteSpaceAndFlattensLineBreaks)
{
    const Case cases[] = {
        {"  Qwen\t2\r\n7B  ", "Qwen 2  7B"},
        {"", "Untitled Model"},
        {"   ", "Untitled Model"},
        {"\u3000Qwen\u3000", "Qwen"},
        {"\u00a0\u2028name\u0085", "name"},
        {"a  b\x01", "a  b\x01"},  // runs of spaces and other control characters stay
        {"Ünïcode", "Ünïcode"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.input), c.expected) << c.input;
}

// ASCII letters are lowered and digits kept. Every other scalar value, each invalid byte included,
// becomes one separator; runs become one hyphen, and hyphens at the ends are trimmed.
// '--Ünïcode--' gives '-n-code' before trimming, hence 'n-code'.
TEST(Slug, MapsEachScalarValueToOneCharacter)
{
    const Case cases[] = {
        {"Llama 3.2 3B Instruct", "llama-3-2-3b-instruct"},
        {"Qwen2.5-7B-Instruct-Q4_K_M", "qwen2-5-7b-instruct-q4-k-m"},
        {"--Ünïcode--", "n-code"},
        {"!!!", ""},
        {"ÄÖÜ日本", ""},
        {"a\xff"
         "b",
         "a-b"},  // an invalid byte is one character too
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(slug(c.input), c.expected) << c.input;
}

// A requested name is cleaned and wins. Otherwise only the last extension is stripped, and '.gguf'
// is kept whole as its own stem. An invalid UTF-8 stem or a path with no file name gives 'Local
// GGUF Model'.
TEST(NormalizedName, PrefersTheRequestedNameThenTheStem)
{
    EXPECT_EQ(normalized_name(std::nullopt, "/m/tiny-llama.Q8_0.gguf"), "tiny-llama.Q8_0");
    EXPECT_EQ(normalized_name(std::nullopt, "/m/My Model.Q4.gguf"), "My Model.Q4");
    EXPECT_EQ(normalized_name(std::nullopt, "/m/.gguf"), ".gguf");
    EXPECT_EQ(normalized_name(std::string("   "), "/m/tiny.gguf"), "Untitled Model");
    EXPECT_EQ(normalized_name(std::string(" Mine "), "/m/tiny.gguf"), "Mine");
    EXPECT_EQ(normalized_name(std::nullopt, "/m/\xff.gguf"), "Local GGUF Model");
    EXPECT_EQ(normalized_name(std::nullopt, "/"), "Local GGUF Model");
}

// Only a lower-case '.gguf' is stripped, and a query stays part of the segment. An empty segment,
// or one that is just '.gguf', gives 'Untitled Model'.
TEST(NormalizedDownloadName, UsesTheLastUrlSegment)
{
    const Case cases[] = {
        {"https://h/files/Phi-3-mini.gguf", "Phi-3-mini"},
        {"https://h/Phi-3-mini.GGUF", "Phi-3-mini.GGUF"},
        {"https://h/model.gguf?download=true", "model.gguf?download=true"},
        {"https://h/files/", "Untitled Model"},
        {"plain.gguf", "plain"},
        {".gguf", "Untitled Model"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized_download_name(std::nullopt, c.input), c.expected) << c.input;
    EXPECT_EQ(normalized_download_name(std::string("\tMine"), "https://h/x.gguf"), "Mine");
}

// The slug when free; when taken, the slug plus a random suffix. An empty slug falls back to
// 'model-' plus a suffix, so two calls differ.
TEST(UniqueModelId, IsTheSlugUnlessTaken)
{
    const auto manifest = manifest_with("my-model", "my-model.gguf");
    EXPECT_EQ(unique_model_id({}, "My Model"), "my-model");
    EXPECT_THAT(unique_model_id(manifest, "My Model"), MatchesRegex("my-model-[0-9a-f]{32}"));
    EXPECT_THAT(unique_model_id({}, "日本"), MatchesRegex("model-[0-9a-f]{32}"));
    EXPECT_NE(unique_model_id({}, "!!!"), unique_model_id({}, "!!!"));
}

// The file name is the id plus the source's extension as written. '.gguf' is used when the source
// has none, and '/m/.gguf' counts as having none.
TEST(UniqueFileName, KeepsTheSourceExtensionAsWritten)
{
    EXPECT_EQ(unique_file_name({}, "my-model", "/m/x.GGUF"), "my-model.GGUF");
    EXPECT_EQ(unique_file_name({}, "my-model", "/m/noext"), "my-model.gguf");
    EXPECT_EQ(unique_file_name({}, "my-model", "/m/.gguf"), "my-model.gguf");
    EXPECT_THAT(unique_file_name(manifest_with("other", "my-model.gguf"), "my-model", "/m/x.gguf"),
                MatchesRegex("my-model-[0-9a-f]{32}\\.gguf"));
}

// The query is dropped, and the segment's stem is slugged only when it ends in '.gguf' in any
// case; the result is lower-cased. Other segments give 'model.gguf', and an empty slug falls back
// to the id.
TEST(UniqueDownloadFileName, SlugsTheStemOfAGgufSegment)
{
    const Case cases[] = {
        {"https://h/Phi-3-mini.GGUF", "phi-3-mini.gguf"},
        {"https://h/weights.bin", "model.gguf"},
        {"https://h/model.gguf?download=true", "model.gguf"},
        {"https://h/___.gguf", "the-id.gguf"},
        {"https://h/", "model.gguf"},
    };
    for (const auto& c : cases) EXPECT_EQ(unique_download_file_name({}, "the-id", c.input), c.expected) << c.input;
    EXPECT_THAT(unique_download_file_name(manifest_with("x", "model.gguf"), "the-id", "https://h/a.bin"),
                MatchesRegex("model-[0-9a-f]{32}\\.gguf"));
}

// A name in use gets the suffix after the whole name and '.gguf' appended, so 'my-model.GGUF'
// becomes 'my-model.GGUF-<hex>.gguf'.
TEST(UniqueManifestFileName, SuffixesOnlyNamesInUse)
{
    const auto used = [](std::string name) { return manifest_with("x", std::move(name)).models; };
    EXPECT_EQ(unique_manifest_file_name(used("other.gguf"), "my-model.gguf"), "my-model.gguf");
    EXPECT_THAT(unique_manifest_file_name(used("my-model.gguf"), "my-model.gguf"),
                MatchesRegex("my-model-[0-9a-f]{32}\\.gguf"));
    EXPECT_THAT(unique_manifest_file_name(used("my-model.GGUF"), "my-model.GGUF"),
                MatchesRegex("my-model\\.GGUF-[0-9a-f]{32}\\.gguf"));
    // Comparison is exact: another letter case is another name.
    EXPECT_EQ(unique_manifest_file_name(used("my-model.gguf"), "my-model.GGUF"), "my-model.GGUF");
}

}  // namespace
}  // namespace cv_models
