/*
 * Checks validate_gguf and active_model_with_id against files the fixture writes under a temporary
 * root, including the exact JSON each metadata value serializes to.
 */
#include "cv_models/metadata.hpp"
#include "library_fixture.hpp"

#include <gtest/gtest.h>

namespace cv_models {
namespace {

using ModelFiles = testing::LibraryTest;

// A valid file with an upper-case extension passes and gets the fixed id 'local-gguf'; refusals
// carry the same messages the importer uses.
TEST_F(ModelFiles, ValidateGgufChecksTheFileItsNameAndItsHeader)
{
    const auto path = write_file("x.GGUF");
    const auto metadata = validate_gguf(path);
    ASSERT_TRUE(metadata) << metadata.error().message();
    // The JSON holds fields in a fixed order: id, object, owned_by, path, format, status.
    EXPECT_EQ(metadata->to_json(), R"({"id":"local-gguf","object":"model","owned_by":"corvane","path":")" +
                                       path.string() + R"(","format":"gguf","status":"valid"})");

    write_file("model.bin");
    EXPECT_EQ(validate_gguf(root() / "model.bin").error().message(),
              "model file must use .gguf extension: " + (root() / "model.bin").string());
    EXPECT_EQ(validate_gguf(root() / "nope.gguf").error().message(),
              "model path does not exist: " + (root() / "nope.gguf").string());
    EXPECT_EQ(validate_gguf(write_file("page.gguf", "<html>")).error().message(),
              "not a GGUF file: it starts with `<html>`");
}

// Status is missing only when no path is given. A symlink to a valid file counts as valid, while a
// wrong extension, a directory and a vanished file are all invalid.
TEST_F(ModelFiles, ActiveModelStatusFollowsTheFileOnDisk)
{
    // The mixed-case '.Gguf' shows that the extension is matched regardless of case.
    write_file("a.Gguf");
    write_file("a.bin");
    std::filesystem::create_directories(root() / "dir.gguf");
    std::filesystem::create_symlink(root() / "a.Gguf", root() / "link.gguf");
    struct Case {
        std::optional<std::string> path;
        ModelStatus status;
    };
    const Case cases[] = {
        {std::nullopt, ModelStatus::missing},
        {(root() / "a.Gguf").string(), ModelStatus::valid},
        {(root() / "link.gguf").string(), ModelStatus::valid},
        {(root() / "a.bin").string(), ModelStatus::invalid},
        {(root() / "dir.gguf").string(), ModelStatus::invalid},
        {(root() / "gone.gguf").string(), ModelStatus::invalid},
    };
    for (const auto& c : cases) {
        // The id and path pass through unchanged whatever the status.
        const auto metadata = active_model_with_id("local-gguf", c.path);
        EXPECT_EQ(metadata.status, c.status) << c.path.value_or("none");
        EXPECT_EQ(metadata.path, c.path);
        EXPECT_EQ(metadata.id, "local-gguf");
    }
    // An absent path serializes as JSON null.
    EXPECT_EQ(active_model_with_id("m", std::nullopt).to_json(),
              R"({"id":"m","object":"model","owned_by":"corvane","path":null,"format":"gguf","status":"missing"})");
}

}  // namespace
}  // namespace cv_models
