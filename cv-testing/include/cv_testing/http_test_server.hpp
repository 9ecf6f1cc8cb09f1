#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A loopback HTTP/1.1 server for tests of HTTP clients: it answers each path
// as the test scripted it, can stop in the middle of a body until the test
// lets it go on, and serves TLS with a freshly made self-signed certificate.
namespace cv_testing {

struct ScriptedResponse {
    unsigned status = 200;
    // Set after the framing headers, so they may override content-length or
    // connection.
    std::vector<std::pair<std::string, std::string>> headers{};
    // The body, written piece by piece: with content-length, or as the chunks
    // of a chunked body without a length.
    std::vector<std::string> pieces{};
    bool chunked = false;
    // A body streamed from this file instead of `pieces`, with content-length.
    std::optional<std::filesystem::path> body_file{};
    // The server stops before this piece until resume() is called.
    std::optional<std::size_t> pause_before_piece{};
    // Honours `Range: bytes=N-` with a 206 answer holding the rest of the
    // body, unless `If-Range` differs from the `etag` (or else the
    // `last-modified`) header above; a start beyond the body gets 416.
    bool ranges = false;
    // The connection closes once the body has been sent up to this offset of
    // the whole body.
    std::optional<std::uint64_t> drop_at_byte{};
    // Body writes of at most this many bytes each; 0 for whole pieces.
    std::size_t write_size = 0;
    // The request is read and never answered.
    bool never_answer = false;
};

// One request as it arrived.
struct ReceivedRequest {
    std::string method;
    std::string target;                          // absolute-form when sent to a proxy
    std::map<std::string, std::string> headers;  // names in lower case
};

class HttpTestServer {
public:
    enum class Scheme { http, https };

    // Listens on 127.0.0.1 at a free port and serves on a thread of its own.
    explicit HttpTestServer(Scheme scheme = Scheme::http);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}{path}" (https for a TLS server).
    std::string url(std::string_view path) const;

    // Answers GET `path` with `response` from now on. Paths that have no
    // script get 404 with an empty body. A request in absolute form (to a
    // proxy) is answered by its path.
    void script(std::string path, ScriptedResponse response);
    // Answers the requests for `path` with `responses` in turn; the last one
    // answers every request after it.
    void script_sequence(std::string path, std::vector<ScriptedResponse> responses);
    // Lets every paused response continue.
    void resume();

    std::vector<ReceivedRequest> requests() const;
    // Connections accepted so far, TLS handshakes that failed included.
    std::size_t connections() const;
    // Body bytes of scripted pieces written so far.
    std::uint64_t body_bytes_sent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cv_testing
