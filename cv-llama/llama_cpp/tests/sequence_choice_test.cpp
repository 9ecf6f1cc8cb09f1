/*
 * Tests choose_sequence, which picks the idle sequence to reuse for a new token list, and
 * least_recently_used_idle, which picks the idle sequence to free first under memory pressure. In
 * each case the first field marks a sequence as idle, the number orders recent use with lower
 * meaning older, and an optional last flag parks a sequence.
 */
#include "batch/sequence_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

TEST(SequenceChoice, LongestSharedPrefixThenLeastRecentlyUsed)
{
    const std::vector<llama_token> conversation{1, 2, 3, 4, 5};
    const std::vector<llama_token> longer{1, 2, 3, 4, 5, 6, 7};
    const std::vector<llama_token> other{9, 9};
    const std::vector<llama_token> same_start{1, 2, 8, 8, 8, 8};
    const std::vector<llama_token> answered{1, 2, 3, 4, 5, 6, 7, 20, 21, 22, 23, 24, 25, 26, 27};
    const std::vector<llama_token> none;
    const struct {
        std::string name;
        std::vector<SequenceState> sequences;
        std::optional<std::size_t> chosen;
        // In the cases, a sequence that shares only {1, 2} with the new list, such as same_start,
        // is passed over in favour of an empty one. A sequence whose tokens extend the new list,
        // such as answered, is chosen. A parked or empty sequence is never the first to be freed,
        // so an older stamp on it does not matter.
        std::optional<std::size_t> dropped_first;  // under memory pressure
    } cases[] = {
        {"the one holding the conversation", {{true, other, 1}, {true, conversation, 2}, {true, none, 0}}, 1, 0},
        {"the longest of two matches", {{true, {conversation.data(), 2}, 1}, {true, conversation, 3}}, 1, 0},
        {"a busy match is passed by", {{false, conversation, 1}, {true, other, 5}, {true, other, 2}}, 2, 2},
        {"another conversation that only starts the same way is kept", {{true, same_start, 1}, {true, none, 0}}, 1, 0},
        {"the same prompt again takes the sequence that answered it", {{true, none, 0}, {true, answered, 4}}, 1, 1},
        {"no match: the least recently used", {{true, other, 7}, {true, other, 3}, {true, none, 5}}, 1, 1},
        {"a parked sequence holds no cells to free", {{true, conversation, 1, true}, {true, other, 2}}, 0, 1},
        {"all busy", {{false, conversation, 1}, {false, other, 2}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case asks for the same seven-token list, longer, of which conversation is a
        // five-token prefix.
        EXPECT_EQ(choose_sequence(c.sequences, longer), c.chosen);
        EXPECT_EQ(least_recently_used_idle(c.sequences), c.dropped_first);
    }
}

}  // namespace
}  // namespace cv_llama::llama_cpp
