#include "cv_client/daemon_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace cv_client {

namespace {

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool transfer_failed_to_connect(CURLcode code)
{
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_OPERATION_TIMEDOUT ||
           code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
           code == CURLE_SSL_CONNECT_ERROR;
}

}  // namespace

struct DaemonClient::Transfer {
    Answer answer;
    const BodyPiece* on_piece = nullptr;
    const StopRequested* stop_requested = nullptr;
    bool stopped = false;

    bool streaming() const { return on_piece && answer.status == 200; }

    bool should_stop()
    {
        if (!stopped && stop_requested && *stop_requested && (*stop_requested)()) stopped = true;
        return stopped;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr)
    {
        auto& self = *static_cast<Transfer*>(self_ptr);
        const std::string_view line(data, size * count);
        // Each status line (after a 100 Continue there are two) restarts the answer.
        if (line.starts_with("HTTP/")) {
            const auto space = line.find(' ');
            self.answer.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
            self.answer.body.clear();
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr)
    {
        auto& self = *static_cast<Transfer*>(self_ptr);
        const std::string_view piece(data, size * count);
        if (self.should_stop()) return 0;
        if (self.streaming()) {
            if (!(*self.on_piece)(piece)) {
                self.stopped = true;
                return 0;
            }
        } else {
            self.answer.body.append(piece);
        }
        return piece.size();
    }

    static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<Transfer*>(self_ptr)->should_stop() ? 1 : 0;
    }
};

DaemonClient::DaemonClient(std::string base_url, std::optional<std::string> api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key))
{
    global_init();
    curl_ = curl_easy_init();
}

DaemonClient::~DaemonClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

cv_common::Result<Answer> DaemonClient::get(std::string_view path) { return perform("GET", path, std::nullopt, nullptr, nullptr); }

cv_common::Result<Answer> DaemonClient::post(std::string_view path, std::optional<std::string> json)
{
    return perform("POST", path, json, nullptr, nullptr);
}

cv_common::Result<Answer> DaemonClient::post_streamed(std::string_view path, std::string json, const BodyPiece& on_piece,
                                                      const StopRequested& stop_requested)
{
    return perform("POST", path, json, &on_piece, &stop_requested);
}

cv_common::Result<Answer> DaemonClient::perform(std::string_view method, std::string_view path,
                                                const std::optional<std::string>& json, const BodyPiece* on_piece,
                                                const StopRequested* stop_requested)
{
    if (!curl_) return cv_common::fail("could not set up an HTTP client");
    CURL* curl = static_cast<CURL*>(curl_);
    curl_easy_reset(curl);
    const std::string url = base_url_ + std::string(path);
    Transfer transfer;
    transfer.on_piece = on_piece;
    transfer.stop_requested = stop_requested;

    curl_slist* headers = nullptr;
    if (json) headers = curl_slist_append(headers, "content-type: application/json");
    if (api_key_) headers = curl_slist_append(headers, ("authorization: Bearer " + *api_key_).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // The daemon is local: proxies from the environment must not catch its address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (stop_requested) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        const std::string& body = json ? *json : std::string();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    char reason[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);

    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (transfer.stopped) return transfer.answer;
    if (code == CURLE_OK) return transfer.answer;
    const std::string why = reason[0] ? reason : curl_easy_strerror(code);
    if (transfer_failed_to_connect(code) && transfer.answer.status == 0) {
        return cv_common::fail("cannot reach the daemon at " + base_url_ + ": " + why +
                               " (is it running? start it with `corvane-daemon` or scripts/run-daemon.sh, or point "
                               "CORVANE_HOST or --host/--port at it)");
    }
    return cv_common::fail("the connection to the daemon at " + base_url_ + " failed: " + why);
}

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
    return value && value->kind == cv_common::json::Kind::string ? value->text : std::string();
}

cv_common::Error answer_error(const Answer& answer)
{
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
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status >= 300) return std::unexpected(answer_error(*answer));
    auto document = cv_common::json::parse(answer->body);
    if (!document) return cv_common::fail("the daemon's answer is not JSON: " + document.error().text());
    return std::move(*document);
}

}  // namespace cv_client
