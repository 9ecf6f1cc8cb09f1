#include "cv_common/json_value.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "cv_common/text.hpp"

#include <algorithm>

namespace cv_common::json {

std::string DecodeError::text() const
{
    return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::string DecodeError::text_with_path() const { return path.empty() ? text() : path + ": " + text(); }

namespace {

// Maps byte offsets to line and column numbers.
class LineIndex {
public:
    explicit LineIndex(std::string_view text)
    {
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') line_starts_.push_back(i + 1);
    }

    // Position of the byte at `offset`.
    Position at(std::size_t offset) const
    {
        const auto next_line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
        const auto line = static_cast<std::size_t>(next_line - line_starts_.begin());
        return {line, offset - line_starts_[line - 1] + 1};
    }

    // Position of the byte just before `offset`, the last one consumed.
    Position before(std::size_t offset) const { return offset == 0 ? Position{1, 0} : at(offset - 1); }

private:
    std::vector<std::size_t> line_starts_;
};

// A reader input that the reader cannot copy, so that Tell() is exact inside
// every handler call (the reader works on local copies of copyable streams).
class TrackedStream {
public:
    using Ch = char;
    explicit TrackedStream(std::string_view text) : text_(text) {}

    Ch Peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }
    Ch Take() { return position_ < text_.size() ? text_[position_++] : '\0'; }
    std::size_t Tell() const { return position_; }

    // Writing is never used by a reader that does not parse in place.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// Builds a Value tree from the reader's events.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
public:
    TreeBuilder(const TrackedStream& stream, const LineIndex& lines) : stream_(stream), lines_(lines) {}

    bool Null() { return leaf(Kind::null); }
    bool Bool(bool b)
    {
        if (!leaf(Kind::boolean)) return false;
        current().boolean = b;
        return true;
    }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        if (!leaf(Kind::number)) return false;
        current().text.assign(text, length);
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        if (!valid_text(text, length) || !leaf(Kind::string)) return false;
        current().text.assign(text, length);
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        if (!valid_text(text, length)) return false;
        auto& members = open_.back()->members;
        members.push_back(Member{std::string(text, length), consumed(), Value{}});
        return true;
    }
    bool StartObject() { return open(Kind::object); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Kind::array); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool too_deep() const { return too_deep_; }
    bool invalid_text() const { return invalid_text_; }
    Value take() { return std::move(root_); }

private:
    // The reader checks the raw bytes, but it turns an escaped lone surrogate
    // ("\udc00") into bytes that are not UTF-8; nothing like that may reach a
    // record, since a saved copy could never be read back.
    bool valid_text(const char* text, rapidjson::SizeType length)
    {
        invalid_text_ = !is_valid_utf8(std::string_view(text, length));
        return !invalid_text_;
    }

    Position consumed() const { return lines_.before(stream_.Tell()); }

    // The slot the next value goes into.
    Value& slot()
    {
        if (open_.empty()) return root_;
        Value& parent = *open_.back();
        if (parent.kind == Kind::array) return parent.items.emplace_back();
        return parent.members.back().value;
    }

    Value& current() { return *last_; }

    bool leaf(Kind kind)
    {
        last_ = &slot();
        last_->kind = kind;
        last_->end = consumed();
        return true;
    }

    bool open(Kind kind)
    {
        if (open_.size() >= max_depth) {
            too_deep_ = true;
            return false;
        }
        Value& value = slot();
        value.kind = kind;
        open_.push_back(&value);
        return true;
    }

    bool close()
    {
        open_.back()->end = consumed();
        open_.pop_back();
        return true;
    }

    const TrackedStream& stream_;
    const LineIndex& lines_;
    Value root_;
    Value* last_ = nullptr;
    std::vector<Value*> open_;
    bool too_deep_ = false;
    bool invalid_text_ = false;
};

std::string syntax_message(rapidjson::ParseErrorCode code)
{
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
            return "EOF while parsing a value";
        case rapidjson::kParseErrorDocumentRootNotSingular:
            return "trailing characters";
        case rapidjson::kParseErrorValueInvalid:
            return "expected value";
        case rapidjson::kParseErrorObjectMissName:
            return "key must be a string";
        case rapidjson::kParseErrorObjectMissColon:
            return "expected `:`";
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
            return "expected `,` or `}`";
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
            return "expected `,` or `]`";
        case rapidjson::kParseErrorStringMissQuotationMark:
            return "EOF while parsing a string";
        case rapidjson::kParseErrorStringInvalidEncoding:
            return "invalid UTF-8 in string";
        case rapidjson::kParseErrorStringEscapeInvalid:
            return "invalid escape";
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
            return "invalid unicode code point";
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
            return "lone leading surrogate in hex escape";
        case rapidjson::kParseErrorNumberTooBig:
            return "number out of range";
        case rapidjson::kParseErrorNumberMissFraction:
        case rapidjson::kParseErrorNumberMissExponent:
            return "invalid number";
        default:
            return rapidjson::GetParseError_En(code);
    }
}

}  // namespace

Decoded<Value> parse(std::string_view text)
{
    const LineIndex lines(text);
    TrackedStream stream(text);
    TreeBuilder builder(stream, lines);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, builder);
    if (!result) {
        // The reader takes a NUL for the end of input; report it as what it is.
        const std::size_t offset = result.Offset();
        std::string message = builder.too_deep()       ? "recursion limit exceeded"
                              : builder.invalid_text() ? "lone surrogate in hex escape"
                                                       : syntax_message(result.Code());
        if (offset < text.size() && text[offset] == '\0') message = "control character (\\u0000) found while parsing";
        // A refused string is reported at its closing quote, the last byte read.
        const bool at_end = offset >= text.size() || builder.invalid_text();
        return std::unexpected(DecodeError{DecodeError::Kind::syntax, "", std::move(message),
                                           at_end ? lines.before(std::min(offset, text.size())) : lines.at(offset)});
    }
    // The reader stops at a NUL as if the input ended there; what follows the
    // document is refused all the same.
    if (stream.Tell() < text.size()) {
        return std::unexpected(
            DecodeError{DecodeError::Kind::syntax, "", "trailing characters", lines.at(stream.Tell())});
    }
    return builder.take();
}

}  // namespace cv_common::json
