/*
 * Checks that record_served_model and forget_served_model rewrite only the served model fields of
 * the config stored under a temporary HOME. Port, key and origins stay as saved.
 */
#include "cv_config/engine_config.hpp"
#include "cv_config/served_model.hpp"
#include "home_fixture.hpp"

#include <gtest/gtest.h>

namespace cv_config {
namespace {

using ServedModel = testing::TemporaryHome;

TEST_F(ServedModel, RecordingOrForgettingAModelChangesOnlyItsPathAndIdentifier)
{
    EngineConfig stored;
    stored.port = 4000;
    stored.api_key = "secret";
    stored.model_path = "/old/model.gguf";
    stored.cors_origins = {"https://app.example"};
    ASSERT_TRUE(stored.save());

    ASSERT_TRUE(record_served_model("/library/new.gguf", "new"));

    EngineConfig expected = stored;
    expected.model_path = "/library/new.gguf";
    expected.default_model_id = "new";
    EXPECT_EQ(EngineConfig::load_or_default().value(), expected);

    // Forgetting clears only model_path; default_model_id stays "new", as the expected value
    // shows.
    ASSERT_TRUE(forget_served_model());
    expected.model_path.reset();
    EXPECT_EQ(EngineConfig::load_or_default().value(), expected);
}

}  // namespace
}  // namespace cv_config
