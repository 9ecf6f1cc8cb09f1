// The grammar bounds on what llama.cpp's JSON schema compiler writes: the
// schemas it cannot turn into a grammar that parses, and grammars too large
// to draw tokens under, are refused naming the construct; ordinary schemas,
// an enum of 1,000 strings among them, pass.
#include "chat/grammar_bounds.hpp"

#include "cv_llama/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-schema-to-grammar.h>

#include <string>

namespace cv_llama::llama_cpp {
namespace {

using ::testing::HasSubstr;

std::string enum_schema(int values)
{
    std::string schema = R"({"enum":[)";
    for (int i = 0; i < values; ++i) schema += (i == 0 ? "\"v" : ",\"v") + std::to_string(i) + "\"";
    return schema + "]}";
}

// As the chat format builds a schema's grammar.
cv_common::Status bounded(const std::string& schema)
{
    const common_json parsed = common_json::parse(schema);
    if (auto counted = check_schema_counts(parsed, "response_format"); !counted) return counted;
    return check_grammar_size(json_schema_to_grammar(parsed), "response_format");
}

TEST(GrammarBounds, RefusesWhatTheParserCannotTakeNamingTheKeyword)
{
    const struct {
        std::string schema;
        std::string message;
    } cases[] = {
        {R"({"type":"string","minLength":1000000})",
         "response_format: minLength at # is 1000000, more than the 2000 copies a grammar can repeat"},
        {R"({"type":"array","items":{"type":"integer"},"minItems":1000000})",
         "response_format: minItems at # is 1000000, more than the 2000 copies a grammar can repeat"},
        {R"({"type":"string","minLength":-1})",
         "response_format: minLength at # is -1: it must be a whole number from 0 to 2147483647"},
        {R"({"type":"object","properties":{"tags":{"type":"array","maxItems":1e12}}})",
         "response_format: maxItems at #/properties/tags is "},
        {R"({"type":"array","items":{"type":"string","minLength":5,"maxLength":2}})",
         "response_format: minLength at #/items is 5, above its maxLength of 2"},
        {R"({"type":"string","pattern":"^a{5000}$"})", "response_format: the schema's grammar repeats an item {5000"},
        {enum_schema(50'000), "response_format: the schema's grammar has 50"},
    };
    for (const auto& [schema, message] : cases) {
        const auto checked = bounded(schema);
        ASSERT_FALSE(checked) << schema;
        EXPECT_THAT(checked.error().message(), HasSubstr(message)) << schema;
        EXPECT_EQ(checked.error().code(), invalid_request);
    }
}

TEST(GrammarBounds, AnEnumTooLargeIsNamedByItsRule)
{
    const auto checked = bounded(R"({"type":"object","properties":{"color":)" + enum_schema(20'000) + "}}");
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message(), HasSubstr("its rule `color` has 20000"));
}

TEST(GrammarBounds, OrdinarySchemasPass)
{
    const std::string schemas[] = {
        enum_schema(1'000),
        R"({"type":"object","properties":{"name":{"type":"string","maxLength":100},"tags":{"type":"array",)"
        R"("items":{"type":"string","pattern":"^[a-z]{1,8}$"},"minItems":1,"maxItems":50}},"required":["name"]})",
        // Values are data: an enum's object with a count keyword is no schema.
        R"({"enum":[{"minItems":-5},"x"]})",
        R"({"type":"array","maxItems":1000000})",
    };
    for (const auto& schema : schemas) EXPECT_TRUE(bounded(schema)) << schema.substr(0, 200);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
