#include "cv_client/terminal_text.hpp"

#include <algorithm>
#include <utility>

namespace cv_client {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";
// A sequence that runs on longer than this was never one: what follows shows as text.
constexpr std::size_t longest_sequence = 4096;

// The length of the UTF-8 character that `lead` starts, or 0 for a byte that starts none.
std::size_t utf8_length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may stand at `index` of a character led by `lead`: no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool continues(unsigned char lead, std::size_t index, unsigned char byte)
{
    if (index == 1) {
        if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
        if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
        if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
        if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
    }
    return byte >= 0x80 && byte <= 0xBF;
}

char32_t decode(std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (bytes.size() == 1) return lead;
    char32_t c = lead & (0x7F >> bytes.size());
    for (std::size_t i = 1; i < bytes.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return c;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string TerminalText::feed(std::string_view piece)
{
    std::string input = std::exchange(partial_, {});
    input.append(piece);
    std::string out;
    std::size_t at = 0;
    while (at < input.size()) {
        const auto lead = static_cast<unsigned char>(input[at]);
        const std::size_t length = utf8_length(lead);
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && at + valid < input.size() &&
               continues(lead, valid, static_cast<unsigned char>(input[at + valid]))) {
            ++valid;
        }
        if (length > 0 && valid < length && at + valid == input.size()) {
            partial_ = input.substr(at);
            break;
        }
        if (valid < length || length == 0) {
            code_point(0xFFFD, replacement, out);
            at += std::max<std::size_t>(valid, 1);
            continue;
        }
        const std::string_view bytes(input.data() + at, length);
        code_point(decode(bytes), bytes, out);
        at += length;
    }
    return out;
}

std::string TerminalText::finish()
{
    std::string out = partial_.empty() ? std::string() : std::string(replacement);
    partial_.clear();
    state_ = State::text;
    return out;
}

void TerminalText::begin_sequence(State state, std::string& out)
{
    state_ = state;
    sequence_bytes_ = 0;
    out += replacement;
}

void TerminalText::code_point(char32_t c, std::string_view bytes, std::string& out)
{
    if (state_ != State::text && (sequence_bytes_ += bytes.size()) > longest_sequence) state_ = State::text;
    // A character that cannot continue the sequence ends it and is read as text.
    const auto end_and_reread = [&] {
        state_ = State::text;
        code_point(c, bytes, out);
    };
    switch (state_) {
        case State::text:
            if (c == 0x1B) {
                begin_sequence(State::escape, out);
            } else if (c == 0x9B) {
                begin_sequence(State::control_sequence, out);
            } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
                begin_sequence(State::control_string, out);
            } else if (!is_control(c)) {
                out += bytes;
            } else if (lines_ == Lines::multiple && (c == '\n' || c == '\t')) {
                out += static_cast<char>(c);
            } else if (lines_ != Lines::multiple || c != '\r') {
                out += replacement;
            }
            return;
        case State::escape:
            if (c == '[') {
                state_ = State::control_sequence;
            } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                state_ = State::control_string;
            } else if (c >= 0x20 && c <= 0x2F) {
                state_ = State::escape_intermediate;
            } else if (c >= 0x30 && c <= 0x7E) {
                state_ = State::text;
            } else {
                end_and_reread();
            }
            return;
        case State::escape_intermediate:
            if (c >= 0x30 && c <= 0x7E) {
                state_ = State::text;
            } else if (c < 0x20 || c > 0x2F) {
                end_and_reread();
            }
            return;
        case State::control_sequence:
            if (c >= 0x40 && c <= 0x7E) {
                state_ = State::text;
            } else if (c < 0x20 || c > 0x3F) {
                end_and_reread();
            }
            return;
        case State::control_string:
            // Ended by BEL or the string terminator, ESC \ or its C1 form.
            if (c == 0x07 || c == 0x9C) {
                state_ = State::text;
            } else if (c == 0x1B) {
                state_ = State::control_string_escape;
            }
            return;
        case State::control_string_escape:
            if (c == '\\') {
                state_ = State::text;
            } else {
                // ESC cancels the string and begins a sequence of its own.
                state_ = State::escape;
                code_point(c, bytes, out);
            }
            return;
    }
}

std::string terminal_safe(std::string_view text, Lines lines)
{
    TerminalText safe(lines);
    std::string out = safe.feed(text);
    return out + safe.finish();
}

}  // namespace cv_client
