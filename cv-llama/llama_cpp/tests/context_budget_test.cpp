#include "load/context_budget.hpp"

#include "test_models.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace cv_llama::llama_cpp {
namespace {

TEST(ContextBudget, PositionsWithinABudgetComeInWholeStepsAndNeverTooFew)
{
    struct Case {
        std::int64_t budget;
        std::uint64_t per_position;
        std::int32_t positions;
    };
    const Case cases[] = {
        {std::int64_t{1} << 30, 256, 4194304},
        {1000 * 1024 + 5, 1024, 768},
        {100, 1024, 512},
        {-(std::int64_t{1} << 30), 1024, 512},  // the model alone is larger than the budget
        {std::int64_t{1} << 62, 1, std::numeric_limits<std::int32_t>::max() / 256 * 256},
        {0, 0, std::numeric_limits<std::int32_t>::max()},  // no KV cache at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(positions_within(c.budget, c.per_position), c.positions) << c.budget << " / " << c.per_position;
    }
}

TEST(ContextBudget, TheCeilingIsTheSettingElseTrainingCutToMemory)
{
    EXPECT_EQ(context_ceiling(std::nullopt, 32768, std::nullopt), 32768);
    EXPECT_EQ(context_ceiling(std::nullopt, 131072, 20480), 20480);  // memory is shorter than training
    EXPECT_EQ(context_ceiling(std::nullopt, 4096, 20480), 4096);
    EXPECT_EQ(context_ceiling(2048, 32768, 1024), 2048);            // the setting overrides the budget
    EXPECT_EQ(context_ceiling(65536, 32768, std::nullopt), 65536);  // a model stretched beyond its training
}

TEST(ContextBudget, KeysAndValuesOfEveryLayerAreCounted)
{
    llama_backend_init();
    const auto path = test_support::TestModels::path(cv_testing::TestModelType::f16);
    const std::unique_ptr<llama_model, decltype(&llama_model_free)> model(
        llama_model_load_from_file(path.c_str(), llama_model_default_params()), llama_model_free);
    ASSERT_TRUE(model);
    // The tiny model: 2 layers, keys and values 32 wide each, 2 bytes a number.
    EXPECT_EQ(kv_bytes_per_position(*model), 2u * (32 + 32) * 2);
    EXPECT_GT(available_memory().value_or(0), 0u);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
