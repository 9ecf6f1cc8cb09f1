#pragma once

#include <llama.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cv_llama::llama_cpp {

// What the choice of a sequence knows of one: whether it is free, the tokens
// it holds, when it was last used (larger is later), and whether its cells
// are parked outside the cache.
struct SequenceState {
    bool free = true;
    std::span<const llama_token> tokens;
    std::uint64_t last_used = 0;
    bool parked = false;
};

// Length of the prefix that `a` and `b` share.
std::size_t common_prefix_length(std::span<const llama_token> a, std::span<const llama_token> b);

// The free sequence for `prompt`: the one whose tokens share the longest
// prefix with it, counting only sequences that keep at least half of their
// tokens or hold the whole prompt; among equals (no match at all included),
// the least recently used.
// Nothing when none is free.
std::optional<std::size_t> choose_sequence(std::span<const SequenceState> sequences,
                                           std::span<const llama_token> prompt);

// The free sequence holding cells in the cache that was used least recently:
// the first whose cells go when the cache is full. Nothing when none holds any.
std::optional<std::size_t> least_recently_used_idle(std::span<const SequenceState> sequences);

}  // namespace cv_llama::llama_cpp
