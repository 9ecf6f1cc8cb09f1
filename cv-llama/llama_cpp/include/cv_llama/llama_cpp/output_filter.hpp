#pragma once

#include "cv_common/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv_llama::llama_cpp {

// Texts that end an answer: the model has begun a new turn.
inline constexpr std::string_view stop_markers[] = {
    "\nassistant:",          "\nuser:",          "\nsystem:",          "<|im_end|>", "<|endoftext|>",
    "<|im_start|>assistant", "<|im_start|>user", "<|im_start|>system",
};
inline constexpr std::string_view reasoning_open_tag = "<think>";
inline constexpr std::string_view reasoning_close_tag = "</think>";

// Byte offset of the first occurrence of `needle` in `text`, folding only
// A-Z in `text`; `needle` must be lower case.
std::optional<std::size_t> find_case_insensitive(std::string_view text, std::string_view needle);

// Smallest offset at which any stop marker occurs.
std::optional<std::size_t> find_generation_stop(std::string_view text);

// Length of the longest suffix of `text`, starting at a character boundary,
// that begins some marker of `markers` (after folding A-Z in `text`); 0 if none.
std::size_t partial_marker_suffix_len(std::string_view text, std::span<const std::string_view> markers);

// Releases one piece of the answer: appends it to `output`, then hands it on
// wherever the caller wants released text to go.
using Emitter = std::function<cv_common::Status(std::string_view piece, std::string& output)>;

// The collecting release: appends `piece` to `output` and nothing more.
void emit_generated_text(std::string_view piece, std::string& output);

// Decides, token text by token text, what reaches the client: possible marker
// prefixes are held back, reasoning blocks dropped, and a stop marker ends the
// answer. Each release goes through the emitter and becomes one stream piece.
class OutputFilter {
public:
    explicit OutputFilter(Emitter emit) : emit_(std::move(emit)) {}

    // Takes one token's text. True once a stop marker has ended the answer.
    cv_common::Result<bool> push(std::string_view token_text);
    // Ends an answer that no stop marker ended: releases what is held back
    // unless a reasoning block is still open. Returns the whole answer.
    cv_common::Result<std::string> finish();
    // The answer released so far.
    std::string take_output() { return std::move(output_); }

private:
    cv_common::Status release(std::string_view piece);

    Emitter emit_;
    std::string pending_;
    bool in_reasoning_ = false;
    std::string output_;
};

// The token texts of a generation in order; nothing once it has ended without
// a stop marker (end-of-generation token or spent budget).
using TokenTexts = std::function<cv_common::Result<std::optional<std::string>>()>;

// Runs every token text through an OutputFilter until the answer ends and
// returns the answer. A failing token source or release ends it with that error.
cv_common::Result<std::string> run_release_loop(const TokenTexts& next_text, Emitter emit);

}  // namespace cv_llama::llama_cpp
