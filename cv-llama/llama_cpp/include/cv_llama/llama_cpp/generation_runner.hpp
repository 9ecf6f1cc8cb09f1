#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/llama_cpp/generation_lock.hpp"
#include "cv_llama/llama_cpp/output_filter.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace cv_llama::llama_cpp {

// One generation: produces the whole answer, releasing its pieces through
// the emitter as it goes.
using Generation = std::function<cv_common::Result<std::string>(const Emitter& emit)>;

// Runs generations on the blocking pool, one at a time under the generation
// lock, and brings their results back to the asking coroutine.
class GenerationRunner {
public:
    explicit GenerationRunner(boost::asio::any_io_executor blocking_pool);

    // The whole answer. If the caller goes away the generation still runs to
    // its end.
    boost::asio::awaitable<cv_common::Result<std::string>> complete(Generation generation) const;
    // Starts a detached worker and returns at once; the answer arrives piece
    // by piece, a failure as the last item.
    boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(Generation generation) const;

private:
    boost::asio::any_io_executor blocking_pool_;
    std::shared_ptr<GenerationLock> lock_;
};

}  // namespace cv_llama::llama_cpp
