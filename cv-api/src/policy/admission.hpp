#pragma once

namespace cv_api {

// What the guard asks of a request before its route runs; each route
// declares its own.
enum class Admission {
    // The key, the rate window and a concurrency permit.
    guarded,
    // The key and the rate window: monitoring and stopping a download must
    // work while chats hold every permit.
    no_permit,
    // Nothing: the health check, and the chat page's files, which load before
    // anyone has typed the key.
    open,
};

}  // namespace cv_api
