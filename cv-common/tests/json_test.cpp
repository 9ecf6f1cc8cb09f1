/*
 * Tests JSON decoding into plain structs and the JSON writer. Item and Order each have a decode
 * overload that names their fields as required or optional through decode_object. read_order runs
 * read_document over a whole text and turns a failing status into an unexpected DecodeError. The
 * cases cover unknown keys, null fields, float overflow, error text with path and position,
 * hostile inputs, the indented layout and the shortest float text.
 */
#include "cv_common/json_decode.hpp"
#include "cv_common/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cv_common::json {
namespace {

struct Item {
    std::string name;
    std::optional<std::uint32_t> count;
};

// The type name passed here is the one a type error quotes, as in "expected struct Order".
Status decode(const Value& value, const Path& path, Item& out)
{
    return decode_object(value, path, "struct Item", {required("name", out.name), optional("count", out.count)});
}

struct Order {
    std::string id;
    std::vector<Item> items;
    // A float, so the overflow test can feed it numbers a double holds and a float cannot.
    float ratio = 0;
};

Status decode(const Value& value, const Path& path, Order& out)
{
    return decode_object(value, path, "struct Order",
                         {required("id", out.id), required("items", out.items), optional("ratio", out.ratio)});
}

Decoded<Order> read_order(std::string_view text)
{
    Order order;
    // The decoded struct is returned only when the whole document read without error.
    if (auto status = read_document(text, order); !status) return std::unexpected(status.error());
    return order;
}

TEST(JsonRead, ReadsKnownKeysIgnoresUnknownAndTreatsNullAsAbsent)
{
    const auto order = read_order(
        R"({"extra":{"deep":[1,2]},"id":"a","items":[{"name":"x","count":null},{"name":"y","count":7}],"ratio":1})");
    ASSERT_TRUE(order.has_value()) << order.error().text();
    EXPECT_EQ(order->id, "a");
    ASSERT_EQ(order->items.size(), 2u);
    // A null count leaves the optional empty, the same as a missing key.
    EXPECT_FALSE(order->items[0].count.has_value());
    EXPECT_EQ(order->items[1].count, 7u);
    EXPECT_FLOAT_EQ(order->ratio, 1.0f);
}

TEST(JsonRead, ADoubleBeyondEveryFloatReadsAsAnInfinity)
{
    // 1e300 is beyond the largest float in either sign and becomes an infinity; 3.4e38 is just
    // under the largest float and keeps its value.
    for (const auto& [text, expected] :
         {std::pair{"1e300", std::numeric_limits<float>::infinity()},
          std::pair{"-1e300", -std::numeric_limits<float>::infinity()}, std::pair{"3.4e38", 3.4e38f}}) {
        const auto order = read_order(std::string(R"({"id":"a","items":[],"ratio":)") + text + "}");
        ASSERT_TRUE(order.has_value()) << text;
        EXPECT_EQ(order->ratio, expected) << text;
    }
}

TEST(JsonRead, ReportsFailuresWithKindPathAndPosition)
{
    struct Case {
        std::string text;
        DecodeError::Kind kind;
        std::string expected;
    };
    using K = DecodeError::Kind;
    // The column is where the reader stood when the failure showed: for a missing field, the
    // object's closing brace ("{}" gives column 2); for the duplicate `id`, the closing quote of
    // its second key, column 14.
    const std::vector<Case> cases = {
        {"{}", K::data, "missing field `id` at line 1 column 2"},
        {R"({"items":[]})", K::data, "missing field `id` at line 1 column 12"},
        {R"({"id":"a","id":"b","items":[]})", K::data, "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a","items":[{"name":"x"},{"count":1}]})", K::data,
         "items[1]: missing field `name` at line 1 column 43"},
        {R"({"id":"a","items":[{"name":"x","count":-1}]})", K::data,
         "items[0].count: invalid value: integer `-1`, expected u32 at line 1 column 41"},
        {R"({"id":"a","items":[{"name":"x","count":1.5}]})", K::data,
         "items[0].count: invalid type: floating point `1.5`, expected u32 at line 1 column 42"},
        {R"({"id":"a","items":[{"name":"x","count":4294967296}]})", K::data,
         "items[0].count: invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
        {R"({"id":5,"items":[]})", K::data, "id: invalid type: integer `5`, expected a string at line 1 column 7"},
        {"[]", K::data, "invalid type: sequence, expected struct Order at line 1 column 2"},
        {"", K::syntax, "EOF while parsing a value at line 1 column 0"},
        {"{\"id\":\n\"a\"", K::syntax, "expected `,` or `}` at line 2 column 3"},
        {R"({"id":"a","items":[]} x)", K::syntax, "trailing characters at line 1 column 23"},
        // The reader takes a NUL for the end of its input.
        {std::string(R"({"id":"a","items":[]})") + '\0' + " }{", K::syntax, "trailing characters at line 1 column 22"},
        {std::string(R"({"id":"a","items":[]} )") + '\0', K::syntax, "trailing characters at line 1 column 23"},
        // Escapes that decode to a lone surrogate, in a value or a key: a
        // stored copy of either could never be read back.
        {R"({"id":"\udc00","items":[]})", K::syntax, "lone surrogate in hex escape at line 1 column 14"},
        {R"({"id":"a\udfff","items":[]})", K::syntax, "lone surrogate in hex escape at line 1 column 15"},
        {R"({"id":"a","\udc00":1,"items":[]})", K::syntax, "lone surrogate in hex escape at line 1 column 18"},
    };
    for (const auto& c : cases) {
        const auto order = read_order(c.text);
        ASSERT_FALSE(order.has_value()) << c.text;
        EXPECT_EQ(order.error().kind, c.kind) << c.text;
        // text_with_path puts the dotted and indexed path before the message and leaves it out at
        // the top level.
        EXPECT_EQ(order.error().text_with_path(), c.expected) << c.text;
    }
}

TEST(JsonRead, RefusesHostileDocumentsWithoutCrashing)
{
    // 100000 nested arrays must stop at the depth limit instead of exhausting the stack.
    EXPECT_EQ(parse(std::string(100000, '[')).error().message, "recursion limit exceeded");
    EXPECT_EQ(parse("\"\xff\"").error().kind, DecodeError::Kind::syntax);
    // The length is given as 11, so the NUL byte sits inside the string instead of ending the
    // literal.
    EXPECT_EQ(parse(std::string("{\"a\":\"x\0y\"}", 11)).error().kind, DecodeError::Kind::syntax);
    // A proper pair is one character, whatever the reader does with a lone half.
    EXPECT_EQ(parse(R"("\ud83d\ude00")")->text, "\xF0\x9F\x98\x80");
    // A 10 MB string must be read whole, with no length cap.
    const auto big = parse("\"" + std::string(10'000'000, 'a') + "\"");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->text.size(), 10'000'000u);
}

// Two-space indentation, a space after each colon, "[]" for an empty array, and non-ASCII text
// kept as is while the quote and the newline are escaped.
TEST(JsonWrite, IndentedLayoutMatchesTheFilesWeKeep)
{
    Writer writer(Writer::Style::indented);
    writer.begin_object();
    writer.key("name").string("Ünï \"q\"\n");
    writer.key("none").null();
    writer.key("empty").begin_array().end_array();
    writer.key("list").begin_array().string("a").string("b").end_array();
    // 0.7f is written as "0.7", not as the longer decimal of its double widening.
    writer.key("t").number(0.7f);
    writer.end_object();
    EXPECT_EQ(writer.take(),
              "{\n  \"name\": \"Ünï \\\"q\\\"\\n\",\n  \"none\": null,\n  \"empty\": [],\n  \"list\": [\n    \"a\",\n"
              "    \"b\"\n  ],\n  \"t\": 0.7\n}");
}

TEST(JsonWrite, FloatsUseTheShortestTextThatReadsBack)
{
    EXPECT_EQ(float_text(0.7f), "0.7");
    // A whole number keeps ".0", so it still reads as a floating-point value.
    EXPECT_EQ(float_text(2.0f), "2.0");
    EXPECT_EQ(float_text(0.1f), "0.1");
    EXPECT_EQ(float_text(1.5f), "1.5");
}

}  // namespace
}  // namespace cv_common::json
