#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/runtime.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Releases one piece of the answer wherever the caller wants pieces to go.
using Emitter = std::function<cv_common::Status(const AnswerPiece& piece)>;

// What a filter made of the generated text.
struct FilteredAnswer {
    std::string content;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
};

// Decides, token text by token text, what reaches the client, and releases it
// through an emitter. Each release becomes one stream piece.
class AnswerFilter {
public:
    virtual ~AnswerFilter() = default;
    // Takes one token's text. True once a stop has ended the answer.
    virtual cv_common::Result<bool> push(std::string_view token_text) = 0;
    // Ends the answer: releases what is held back and returns the whole answer.
    virtual cv_common::Result<FilteredAnswer> finish() = 0;
};

// The filter of the fixed ChatML layout: possible marker prefixes are held
// back, reasoning blocks dropped (or released as reasoning), and a stop marker
// or one of the request's stop strings ends the answer.
class OutputFilter final : public AnswerFilter {
public:
    explicit OutputFilter(Emitter emit, std::vector<std::string> stops = {}, bool keep_reasoning = false)
        : emit_(std::move(emit)), stops_(std::move(stops)), keep_reasoning_(keep_reasoning)
    {
    }

    cv_common::Result<bool> push(std::string_view token_text) override;
    // Releases what is held back unless a reasoning block is still open.
    cv_common::Result<FilteredAnswer> finish() override;

private:
    cv_common::Status release(std::string_view piece);
    cv_common::Status release_reasoning(std::string_view piece);
    std::optional<std::size_t> find_stop(std::string_view text) const;
    std::size_t held_back(std::string_view text) const;

    Emitter emit_;
    std::vector<std::string> stops_;
    bool keep_reasoning_;
    std::string pending_;
    bool in_reasoning_ = false;
    FilteredAnswer answer_;
};

// Offset of the first occurrence of any of `stops` in `text`.
std::optional<std::size_t> find_first(std::string_view text, std::span<const std::string> stops);

// Length of the longest suffix of `text` that begins one of `stops`; 0 if none.
std::size_t partial_stop_suffix_len(std::string_view text, std::span<const std::string> stops);

}  // namespace cv_llama::llama_cpp
