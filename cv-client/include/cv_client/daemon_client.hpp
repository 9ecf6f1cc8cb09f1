#pragma once

#include "cv_common/error.hpp"
#include "cv_common/json_value.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv_client {

// One HTTP answer of the daemon.
struct Answer {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The value of the header `name` (lower case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// How long the client waits and how much it reads. A daemon alive and well
// is never silent for long: streams carry a keep-alive comment every 15 s.
struct Limits {
    std::chrono::seconds connect{5};
    // Silence after which the daemon is taken for dead.
    std::chrono::seconds silence{60};
    // The most of a whole (not streamed) answer that is read.
    std::size_t body_bytes = std::size_t{16} << 20;
};

// Asked between received bytes and at least once a second while waiting:
// true stops the transfer and closes the connection.
using StopRequested = std::function<bool()>;
// Gets the body of a streamed answer as it arrives; false stops the transfer.
using BodyPiece = std::function<bool(std::string_view)>;

// The daemon's HTTP API over libcurl, with the bearer key when one is set.
// A daemon that cannot be reached gives the error "cannot reach the daemon
// at URL: {reason}" followed by a hint to start it; one that stays silent
// past the limit, or sends a whole answer past its size limit, is given up.
class DaemonClient {
public:
    DaemonClient(std::string base_url, std::optional<std::string> api_key, Limits limits = {});
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    const std::string& base_url() const { return base_url_; }

    cv_common::Result<Answer> get(std::string_view path);
    // POST with a JSON body, or with no body at all. Work that the daemon
    // answers only when done (an import copies the whole file) may name a
    // longer silence than the limit.
    cv_common::Result<Answer> post(std::string_view path, std::optional<std::string> json,
                                   std::optional<std::chrono::seconds> silence = std::nullopt);
    // POST with a JSON body whose answer is read piece by piece. The status
    // and the whole body of an answer other than 200 are returned; for 200 the
    // body goes to `on_piece` and is not kept. Stopping early is not an error.
    cv_common::Result<Answer> post_streamed(std::string_view path, std::string json, const BodyPiece& on_piece,
                                            const StopRequested& stop_requested = {});

private:
    struct Transfer;
    cv_common::Result<Answer> perform(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& json, const BodyPiece* on_piece,
                                      const StopRequested* stop_requested, std::chrono::seconds silence);

    std::string base_url_;
    std::optional<std::string> api_key_;
    Limits limits_;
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
// A string member's text made safe to show on a terminal (see terminal_text.hpp).
std::string shown_member(const cv_common::json::Value& object, std::string_view key);
// A member that is a whole number from 0 to 2^64 - 1, or nothing.
std::optional<std::uint64_t> unsigned_member(const cv_common::json::Value& object, std::string_view key);

}  // namespace cv_client
