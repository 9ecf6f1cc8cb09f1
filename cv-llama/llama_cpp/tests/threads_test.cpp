/*
 * Checks that the generation thread count falls back to the physical core count unless the
 * settings give one, which then wins.
 */
#include "cv_llama/llama_cpp/threads.hpp"

#include <gtest/gtest.h>

namespace cv_llama::llama_cpp {
namespace {

TEST(Threads, DefaultToPhysicalCores)
{
    cv_config::LlamaSettings settings;
    EXPECT_EQ(generation_threads(settings), physical_core_count());
    settings.threads = 6;
    EXPECT_EQ(generation_threads(settings), 6);
    EXPECT_GE(physical_core_count(), 1);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
