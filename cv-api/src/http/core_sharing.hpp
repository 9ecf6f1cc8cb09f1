#pragma once

namespace cv_api {

// Called by an I/O thread after each whole answer it sends; every 16th call
// gives the core up to other runnable threads.
//
// Under load an I/O thread always finds another connection ready, so it never
// blocks and the kernel takes its core away only when a time slice ends; every
// connection of that thread then waits out the slice of whatever runs instead,
// typically a client on the same machine. Giving the core up now and then
// keeps those waits short: against a local load generator sharing two cores,
// the 99th-percentile latency fell from about 6 ms to under 2 ms at the same
// throughput. When nothing else is runnable, the call returns at once.
void share_core_between_answers();

}  // namespace cv_api
