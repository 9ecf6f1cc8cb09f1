#pragma once

#include <string>

namespace cv_common {

// The 32 lower-case hexadecimal digits of a random version-4 UUID, drawn from
// the system's entropy source. getentropy cannot fail for the 256-byte blocks
// we ask for on the systems we run on; if it ever does, the process aborts
// rather than hand out predictable identifiers.
std::string random_hex();

// "req_" followed by random_hex().
std::string request_id();

}  // namespace cv_common
