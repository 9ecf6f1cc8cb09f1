/*
 * Sends HTTP requests to the daemon through one reused libcurl handle and turns the replies into
 * Answer values or error messages. get, post and post_streamed all lead into perform, which resets
 * the handle and builds a Transfer for that one request. perform then hands libcurl three
 * callbacks that share the Transfer: on_header collects the status and headers, on_body buffers
 * the body up to a limit or hands it to a streaming callback, and on_progress ends the transfer on
 * a stop request or too long a silence. After the transfer, perform reads the flags the callbacks
 * left to choose between returning the answer and which failure message to give. The free helpers
 * at the end read members of parsed JSON and turn non-2xx answers into errors.
 */
#include "cv_client/daemon_client.hpp"
#include "cv_client/display.hpp"
#include "cv_client/terminal_text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace cv_client {

namespace {

// curl_global_init must run before any handle is made and is not safe to race, so call_once runs
// it at most once however many clients are built.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Codes that mean no usable exchange took place. perform pairs this with a zero status, so the "is
// it running?" hint appears only when no status line was parsed.
bool transfer_failed_to_connect(CURLcode code)
{
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_OPERATION_TIMEDOUT ||
           code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
           code == CURLE_SSL_CONNECT_ERROR;
}

}  // namespace

// Per-request state shared by the three callbacks through the data pointers. It lives on perform's
// stack, so it is valid only while curl_easy_perform runs.
struct DaemonClient::Transfer {
    using Clock = std::chrono::steady_clock;

    Answer answer;
    // Borrowed from the caller, and null for get and post. A null on_piece means the body is
    // buffered; a null stop_requested means there is no stop check.
    const BodyPiece* on_piece = nullptr;
    const StopRequested* stop_requested = nullptr;
    // The longest gap allowed with neither header nor body bytes. last_heard starts when the
    // Transfer is built, so the time spent connecting and waiting for the first byte counts too.
    std::chrono::seconds silence{};
    std::size_t body_limit = 0;
    Clock::time_point last_heard = Clock::now();
    bool stopped = false;
    bool silent_too_long = false;
    bool too_large = false;

    // Only a 200 answer is streamed. Any other status is buffered under body_limit, so
    // answer_error can read its message.
    bool streaming() const { return on_piece && answer.status == 200; }

    // Latches: once true, the caller's function is not called again. The middle test skips a
    // callable that converts to false.
    bool should_stop()
    {
        if (!stopped && stop_requested && *stop_requested && (*stop_requested)()) stopped = true;
        return stopped;
    }

    // libcurl calls this once per header line: the status line, each field and the closing blank
    // line. Returning the full length tells libcurl all of it was taken.
    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr)
    {
        auto& self = *static_cast<Transfer*>(self_ptr);
        self.last_heard = Clock::now();
        const std::string_view line(data, size * count);
        // Each status line (after a 100 Continue there are two) restarts the answer.
        if (line.starts_with("HTTP/")) {
            const auto space = line.find(' ');
            // For "HTTP/1.1 404 Not Found", atol starts after the first space, reads "404 Not
            // Found" and stops at the second space, giving 404. A line without a space gives 0.
            self.answer.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
            // Without this, headers and body bytes from an interim response would mix into the
            // final one.
            self.answer.headers.clear();
            self.answer.body.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Names are stored in lowercase, so Answer::header finds only lowercase names. The
            // closing "\r\n" line has no colon and is skipped.
            std::string name(line.substr(0, colon));
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
            self.answer.headers.emplace_back(std::move(name), value);
        }
        return size * count;
    }

    // Any return other than the piece's size makes libcurl abort with a write error. perform looks
    // at stopped and too_large before it looks at that code.
    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr)
    {
        auto& self = *static_cast<Transfer*>(self_ptr);
        self.last_heard = Clock::now();
        const std::string_view piece(data, size * count);
        // A piece that arrives after a stop request is dropped, not delivered.
        if (self.should_stop()) return 0;
        if (self.streaming()) {
            if (!(*self.on_piece)(piece)) {
                self.stopped = true;
                return 0;
            }
        } else if (self.answer.body.size() + piece.size() > self.body_limit) {
            self.too_large = true;
            return 0;
        } else {
            self.answer.body.append(piece);
        }
        return piece.size();
    }

    // Called at least once a second, also while nothing arrives.
    static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto& self = *static_cast<Transfer*>(self_ptr);
        if (self.should_stop()) return 1;
        self.silent_too_long = Clock::now() - self.last_heard > self.silence;
        return self.silent_too_long ? 1 : 0;
    }
};

// Linear search with an exact match, so the first of several same-named headers wins. Callers must
// pass lowercase names.
std::optional<std::string> Answer::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// curl_ stays null if curl_easy_init fails; each later perform then reports that instead of the
// constructor throwing.
DaemonClient::DaemonClient(std::string base_url, std::optional<std::string> api_key, Limits limits)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), limits_(limits)
{
    global_init();
    curl_ = curl_easy_init();
}

DaemonClient::~DaemonClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

cv_common::Result<Answer> DaemonClient::get(std::string_view path)
{
    return perform("GET", path, std::nullopt, nullptr, nullptr, limits_.silence);
}

cv_common::Result<Answer> DaemonClient::post(std::string_view path, std::optional<std::string> json,
                                             std::optional<std::chrono::seconds> silence)
{
    // The caller can lengthen the silence limit but never shorten it: with a default of 30 s,
    // passing 600 gives 600 and passing 5 gives 30.
    return perform("POST", path, json, nullptr, nullptr, std::max(limits_.silence, silence.value_or(limits_.silence)));
}

cv_common::Result<Answer> DaemonClient::post_streamed(std::string_view path, std::string json,
                                                      const BodyPiece& on_piece, const StopRequested& stop_requested)
{
    // on_piece and stop_requested are kept as pointers in the Transfer, so they must outlive this
    // call. They do, since the call is synchronous.
    return perform("POST", path, json, &on_piece, &stop_requested, limits_.silence);
}

cv_common::Result<Answer> DaemonClient::perform(std::string_view method, std::string_view path,
                                                const std::optional<std::string>& json, const BodyPiece* on_piece,
                                                const StopRequested* stop_requested, std::chrono::seconds silence)
{
    if (!curl_) return cv_common::fail("could not set up an HTTP client");
    CURL* curl = static_cast<CURL*>(curl_);
    // A reused handle keeps its options, such as CURLOPT_POST from an earlier post before a get.
    // Resetting clears them while keeping open connections.
    curl_easy_reset(curl);
    const std::string url = base_url_ + std::string(path);
    Transfer transfer;
    transfer.on_piece = on_piece;
    transfer.stop_requested = stop_requested;
    transfer.silence = silence;
    // This applies only to buffered bodies; streamed 200 answers have no size limit here.
    transfer.body_limit = limits_.body_bytes;

    curl_slist* headers = nullptr;
    if (json) headers = curl_slist_append(headers, "content-type: application/json");
    if (api_key_) headers = curl_slist_append(headers, ("authorization: Bearer " + *api_key_).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which is unsafe when other threads run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // No overall timeout is set: a long answer is limited only by the silence check in
    // on_progress.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count() * 1000));
    // The daemon is local: proxies from the environment must not catch its address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Without this, libcurl never calls the progress function, and neither the silence check nor
    // the stop check would run while no bytes arrive.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Binding the temporary to a const reference keeps it alive to the end of the block.
        // COPYPOSTFIELDS copies the body, using the size set just before rather than strlen. A
        // POST without JSON sends an empty body.
        const std::string& body = json ? *json : std::string();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    // The error buffer must stay valid until curl_easy_perform returns, which this local does.
    char reason[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);

    const CURLcode code = curl_easy_perform(curl);
    // libcurl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    // A stop, whether requested or because on_piece declined a piece, counts as success with
    // whatever arrived, even though libcurl reports an abort or write error.
    if (transfer.stopped) return transfer.answer;
    if (code == CURLE_OK) return transfer.answer;
    // The flags come before the code, because the code alone only says "aborted" or "write error".
    if (transfer.silent_too_long) {
        return cv_common::fail(
            fmt::format("the daemon at {} sent nothing for {} s; giving up (CV_CLIENT_TIMEOUT sets how long to wait)",
                        base_url_, silence.count()));
    }
    if (transfer.too_large) {
        return cv_common::fail(fmt::format("the daemon at {} sent an answer larger than {}; giving up", base_url_,
                                           human_size(limits_.body_bytes)));
    }
    const std::string why = reason[0] ? reason : curl_easy_strerror(code);
    // A connection that drops after the status line has arrived falls through to the generic
    // message below.
    if (transfer_failed_to_connect(code) && transfer.answer.status == 0) {
        return cv_common::fail("cannot reach the daemon at " + base_url_ + ": " + why +
                               " (is it running? start it with `corvane-daemon` or scripts/run-daemon.sh, or point "
                               "CORVANE_HOST or --host/--port at it)");
    }
    return cv_common::fail("the connection to the daemon at " + base_url_ + " failed: " + why);
}

// Returns null for a non-object or a missing key. With duplicate keys, the first one wins.
const cv_common::json::Value* member(const cv_common::json::Value& object, std::string_view key)
{
    if (object.kind != cv_common::json::Kind::object) return nullptr;
    for (const auto& m : object.members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::string string_member(const cv_common::json::Value& object, std::string_view key)
{
    const auto* value = member(object, key);
    // A missing key, a value of another kind and an empty string all give "", so callers cannot
    // tell them apart.
    return value && value->kind == cv_common::json::Kind::string ? value->text : std::string();
}

std::string shown_member(const cv_common::json::Value& object, std::string_view key)
{
    return terminal_safe(string_member(object, key));
}

// "42" gives 42. "-3", "12.5", "1e3" or a value past 64 bits give nullopt, because from_chars
// fails or stops before the end.
std::optional<std::uint64_t> unsigned_member(const cv_common::json::Value& object, std::string_view key)
{
    const auto* value = member(object, key);
    if (!value || value->kind != cv_common::json::Kind::number) return std::nullopt;
    std::uint64_t number = 0;
    const char* end = value->text.data() + value->text.size();
    const auto [stop, error] = std::from_chars(value->text.data(), end, number);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return number;
}

cv_common::Error answer_error(const Answer& answer)
{
    // Prefers the daemon's {"error":{"message":...}} text. Otherwise, status 404 with body "not
    // found" gives "the daemon answered with HTTP status 404: not found".
    if (auto document = cv_common::json::parse(answer.body)) {
        if (const auto* error = member(*document, "error")) {
            std::string message = string_member(*error, "message");
            if (!message.empty()) return cv_common::Error(std::move(message));
        }
    }
    std::string message = "the daemon answered with HTTP status " + std::to_string(answer.status);
    if (!answer.body.empty()) message += ": " + answer.body;
    return cv_common::Error(std::move(message));
}

cv_common::Result<cv_common::json::Value> json_answer(cv_common::Result<Answer> answer)
{
    // Transport failures pass through unchanged. Only statuses 200 to 299 are parsed as JSON.
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status >= 300) return std::unexpected(answer_error(*answer));
    auto document = cv_common::json::parse(answer->body);
    if (!document) return cv_common::fail("the daemon's answer is not JSON: " + document.error().text());
    return std::move(*document);
}

}  // namespace cv_client
