#include "batch/sequence_choice.hpp"

#include <algorithm>

namespace cv_llama::llama_cpp {

std::size_t common_prefix_length(std::span<const llama_token> a, std::span<const llama_token> b)
{
    const auto [end_a, end_b] = std::ranges::mismatch(a, b);
    return static_cast<std::size_t>(end_a - a.begin());
}

std::optional<std::size_t> choose_sequence(std::span<const SequenceState> sequences,
                                           std::span<const llama_token> prompt)
{
    std::optional<std::size_t> chosen;
    std::size_t best = 0;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        if (!sequences[i].free) continue;
        std::size_t shared = common_prefix_length(sequences[i].tokens, prompt);
        // Taking a sequence that would lose more than it keeps (another
        // conversation that only begins the same way) spoils its cache. A
        // prompt it holds whole is asked again (a retry, a regenerated
        // answer): only the old answer goes.
        if (2 * shared < sequences[i].tokens.size() && shared < prompt.size()) shared = 0;
        if (!chosen || shared > best || (shared == best && sequences[i].last_used < sequences[*chosen].last_used)) {
            chosen = i;
            best = shared;
        }
    }
    return chosen;
}

std::optional<std::size_t> least_recently_used_idle(std::span<const SequenceState> sequences)
{
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        if (!sequences[i].free || sequences[i].tokens.empty() || sequences[i].parked) continue;
        if (!chosen || sequences[i].last_used < sequences[*chosen].last_used) chosen = i;
    }
    return chosen;
}

}  // namespace cv_llama::llama_cpp
