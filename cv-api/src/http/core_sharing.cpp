/*
 * Counts whole answers per thread and gives the core up on every 16th one.
 */
#include "http/core_sharing.hpp"

#include <sched.h>

namespace cv_api {

namespace {

constexpr unsigned answers_per_yield = 16;

}  // namespace

void share_core_between_answers()
{
    thread_local unsigned answers = 0;
    if (++answers % answers_per_yield == 0) sched_yield();
}

}  // namespace cv_api
