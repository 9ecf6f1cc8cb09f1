#pragma once

#include "cv_client/commands.hpp"
#include "cv_client/daemon_client.hpp"

#include "cv_common/error.hpp"

#include <string>
#include <vector>

// One streamed answer, shared by `run` and `chat`.
namespace cv_client {

struct Message {
    std::string role;
    std::string content;
};

// The id the daemon serves, which chat requests name.
cv_common::Result<std::string> served_model(DaemonClient& client, const ChatOptions& options);

struct Answered {
    std::string text;
    bool stopped = false;  // by Ctrl-C, with `stoppable`
};

// Streams one answer to standard output as it arrives, made safe for the
// terminal, with a spinner until the first token when standard output is a
// terminal; with `options.verbose`, the prompt and generation speeds follow
// on standard error. With `stoppable`, Ctrl-C (an InterruptCatcher must be
// alive) ends the answer early; the connection is closed, so the daemon stops
// generating. The answer's line is ended here.
cv_common::Result<Answered> stream_answer(DaemonClient& client, const std::string& model,
                                          const std::vector<Message>& messages, const ChatOptions& options,
                                          bool stoppable);

}  // namespace cv_client
