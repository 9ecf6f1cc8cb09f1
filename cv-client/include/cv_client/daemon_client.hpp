#pragma once

#include "cv_common/error.hpp"
#include "cv_common/json_value.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cv_client {

// One HTTP answer of the daemon.
struct Answer {
    long status = 0;
    std::string body;
};

// Asked between received bytes and at least once a second while waiting:
// true stops the transfer and closes the connection.
using StopRequested = std::function<bool()>;
// Gets the body of a streamed answer as it arrives; false stops the transfer.
using BodyPiece = std::function<bool(std::string_view)>;

// The daemon's HTTP API over libcurl, with the bearer key when one is set.
// A daemon that cannot be reached gives the error "cannot reach the daemon
// at URL: {reason}" followed by a hint to start it.
class DaemonClient {
public:
    DaemonClient(std::string base_url, std::optional<std::string> api_key);
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    const std::string& base_url() const { return base_url_; }

    cv_common::Result<Answer> get(std::string_view path);
    // POST with a JSON body, or with no body at all.
    cv_common::Result<Answer> post(std::string_view path, std::optional<std::string> json);
    // POST with a JSON body whose answer is read piece by piece. The status
    // and the whole body of an answer other than 200 are returned; for 200 the
    // body goes to `on_piece` and is not kept. Stopping early is not an error.
    cv_common::Result<Answer> post_streamed(std::string_view path, std::string json, const BodyPiece& on_piece,
                                            const StopRequested& stop_requested = {});

private:
    struct Transfer;
    cv_common::Result<Answer> perform(std::string_view method, std::string_view path, const std::optional<std::string>& json,
                                      const BodyPiece* on_piece, const StopRequested* stop_requested);

    std::string base_url_;
    std::optional<std::string> api_key_;
    void* curl_;
};

// The failure an answer other than 2xx stands for: the daemon's own message
// from its JSON error envelope, else the status and whatever text it sent.
cv_common::Error answer_error(const Answer& answer);

// The JSON body of a successful answer, or the error of a failed one.
cv_common::Result<cv_common::json::Value> json_answer(cv_common::Result<Answer> answer);

// The member `key` of an object, or nothing.
const cv_common::json::Value* member(const cv_common::json::Value& object, std::string_view key);
// A string member's text, or "" when it is missing or not a string.
std::string string_member(const cv_common::json::Value& object, std::string_view key);

}  // namespace cv_client
