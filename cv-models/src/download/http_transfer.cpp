#include "download/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv_models {

using cv_common::fail;
using cv_common::Status;

namespace {

constexpr int max_redirects = 10;
// Larger receive buffers mean fewer, larger chunks; each chunk costs a write
// and a progress record.
constexpr long receive_buffer_bytes = 512 * 1024;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, TextDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

void initialize_curl_once()
{
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialized;
}

std::string first_set_variable(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

// libcurl reads only the lower-case http_proxy (upper case is a CGI hazard,
// not one for a daemon), so the proxies are chosen here, per hop, in the
// order lower case first.
std::string proxy_for_scheme(std::string_view scheme)
{
    if (scheme == "https") return first_set_variable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    return first_set_variable({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
}

std::string_view reason_phrase(long status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

struct Target {
    UrlHandle url;
    std::string scheme;
};

// An absolute http or https URL with a host, or why not.
cv_common::Result<Target> parse_target(const std::string& text)
{
    UrlHandle url(curl_url());
    if (!url) return fail("out of memory");
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
        return fail(curl_url_strerror(code));
    }
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return fail("URL without a scheme");
    std::string scheme(CurlText(part).get());
    if (scheme != "http" && scheme != "https") return fail(fmt::format("URL scheme is not http or https: {}", scheme));
    if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return fail("URL without a host");
    CurlText host(part);
    return Target{std::move(url), std::move(scheme)};
}

// The value of a header line "name: value\r\n", without the surrounding blanks.
std::string_view header_value(std::string_view line, std::size_t name_length)
{
    line.remove_prefix(name_length);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line;
}

// "bytes 100-199/200" -> 100.
std::optional<std::uint64_t> range_start_of(std::string_view content_range)
{
    if (!content_range.starts_with("bytes ")) return std::nullopt;
    content_range.remove_prefix(6);
    std::uint64_t start = 0;
    std::size_t digits = 0;
    for (char c : content_range) {
        if (c < '0' || c > '9') break;
        if (start > (UINT64_MAX - 9) / 10) return std::nullopt;
        start = start * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
    }
    if (digits == 0 || digits >= content_range.size() || content_range[digits] != '-') return std::nullopt;
    return start;
}

bool is_transient(CURLcode code)
{
    switch (code) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
    }
}

bool is_transient_status(long status)
{
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

using Clock = std::chrono::steady_clock;

// One GET with its redirects, one hop at a time on the shared multi handle.
// The callbacks see every hop; only the final response's head and body reach
// the handlers. Lives on the transfer thread.
class Transfer {
public:
    Transfer(std::string url, std::optional<RangeRequest> range, ResponseHandlers handlers,
             const TransferLimits& limits)
        : easy_(curl_easy_init()), url_(std::move(url)), hop_url_(url_), handlers_(std::move(handlers))
    {
        if (!easy_) return;
        CURL* easy_handle = easy_.get();
        curl_easy_setopt(easy_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_handle, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, one hop at a time, so that each hop
        // gets the proxy for its own scheme and its scheme is checked.
        curl_easy_setopt(easy_handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy_handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
        // A peer that vanishes without closing is noticed by the stall limit
        // while data is expected, and by keep-alive probes below it.
        curl_easy_setopt(easy_handle, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy_handle, CURLOPT_TCP_KEEPIDLE, 30L);
        curl_easy_setopt(easy_handle, CURLOPT_TCP_KEEPINTVL, 10L);
        curl_easy_setopt(easy_handle, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
        curl_easy_setopt(easy_handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_handle, CURLOPT_NOPROXY, first_set_variable({"no_proxy", "NO_PROXY"}).c_str());
        curl_easy_setopt(easy_handle, CURLOPT_ERRORBUFFER, error_text_);
        curl_easy_setopt(easy_handle, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
        curl_easy_setopt(easy_handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_handle, CURLOPT_WRITEFUNCTION, &Transfer::body_callback);
        curl_easy_setopt(easy_handle, CURLOPT_WRITEDATA, this);
        if (range) {
            const std::string from = fmt::format("{}-", range->from);
            curl_easy_setopt(easy_handle, CURLOPT_RANGE, from.c_str());
            if (!range->validator.empty()) {
                extra_headers_.reset(curl_slist_append(nullptr, ("If-Range: " + range->validator).c_str()));
                curl_easy_setopt(easy_handle, CURLOPT_HTTPHEADER, extra_headers_.get());
            }
        }
    }

    CURL* easy() const { return easy_.get(); }
    Clock::time_point last_activity() const { return last_activity_; }
    const ResponseHandlers& handlers() const { return handlers_; }

    // Adds the next hop to `multi`, or says why the transfer ends here.
    std::optional<TransferEnd> start_hop(CURLM* multi)
    {
        if (!easy_) return TransferEnd{.status = fail("could not create an HTTP client")};
        auto target = parse_target(hop_url_);
        if (!target) {
            if (redirects_ == 0) return TransferEnd{.status = fail("builder error: " + target.error().message())};
            return TransferEnd{.status = fail(fmt::format("error following redirect to ({}): {}", hop_url_,
                                                          target.error().message()))};
        }
        target_ = std::move(target->url);
        curl_easy_setopt(easy_.get(), CURLOPT_CURLU, target_.get());
        curl_easy_setopt(easy_.get(), CURLOPT_PROXY, proxy_for_scheme(target->scheme).c_str());
        error_text_[0] = '\0';
        head_done_ = false;
        redirecting_ = false;
        last_activity_ = Clock::now();
        if (curl_multi_add_handle(multi, easy_.get()) != CURLM_OK) {
            return TransferEnd{.status = fail("could not start an HTTP transfer")};
        }
        return std::nullopt;
    }

    // The hop has been taken off the multi handle: the end of the transfer, or
    // nothing when the next hop has started.
    std::optional<TransferEnd> hop_finished(CURLM* multi, CURLcode code)
    {
        if (failure_) return std::move(*failure_);
        if (code != CURLE_OK) {
            return TransferEnd{.status = fail(error_text_[0] ? error_text_ : curl_easy_strerror(code)),
                               .transient = is_transient(code)};
        }
        if (!head_done_) return TransferEnd{.status = fail("the server sent no response head"), .transient = true};
        if (!redirecting_) return TransferEnd{};
        if (redirects_ == max_redirects) return TransferEnd{.status = fail(fmt::format("too many redirects for url ({})", url_))};

        char* next = nullptr;
        curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &next);
        if (!next) return TransferEnd{.status = fail(fmt::format("error following redirect for url ({})", hop_url_))};
        hop_url_ = next;
        ++redirects_;
        return start_hop(multi);
    }

private:
    static std::size_t header_callback(char* data, std::size_t, std::size_t size, void* self)
    {
        return static_cast<Transfer*>(self)->header_line({data, size}) ? size : 0;
    }

    static std::size_t body_callback(char* data, std::size_t, std::size_t size, void* self)
    {
        return static_cast<Transfer*>(self)->body_chunk({data, size}) ? size : 0;
    }

    // Interim (1xx) responses come before the final one on the same hop, and
    // chunked bodies may end in trailers: only the first complete head of a
    // final status counts.
    bool header_line(std::string_view line)
    {
        last_activity_ = Clock::now();
        if (line.starts_with("HTTP/")) {
            saw_location_ = false;
            redirecting_ = false;
            head_ = {};
            return true;
        }
        if (head_done_) return true;
        if (starts_with_ignoring_case(line, "location:")) saw_location_ = true;
        if (starts_with_ignoring_case(line, "etag:")) head_.etag = header_value(line, 5);
        if (starts_with_ignoring_case(line, "last-modified:")) head_.last_modified = header_value(line, 14);
        if (starts_with_ignoring_case(line, "content-range:")) head_.range_start = range_start_of(header_value(line, 14));
        if (line != "\r\n" && line != "\n") return true;

        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &head_.status);
        if (head_.status < 200) return true;
        head_done_ = true;
        if (is_redirect(head_.status) && saw_location_) {
            redirecting_ = true;
            return true;
        }
        if (head_.status >= 400 && head_.status <= 599) {
            failure_ = TransferEnd{
                .status = fail(fmt::format("HTTP status {} error ({} {}) for url ({})",
                                           head_.status < 500 ? "client" : "server", head_.status,
                                           reason_phrase(head_.status), hop_url_)),
                .transient = is_transient_status(head_.status),
                .http_status = head_.status,
            };
            return false;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) head_.declared_length = static_cast<std::uint64_t>(length);
        return accept(handlers_.on_head(head_));
    }

    bool body_chunk(std::string_view chunk)
    {
        last_activity_ = Clock::now();
        // A redirect's own body is not the file.
        if (redirecting_) return true;
        return accept(handlers_.on_chunk(chunk));
    }

    bool accept(cv_common::Status status)
    {
        if (!status) failure_ = TransferEnd{.status = std::move(status)};
        return !failure_;
    }

    EasyHandle easy_;
    HeaderList extra_headers_;
    std::string url_;
    std::string hop_url_;
    ResponseHandlers handlers_;
    UrlHandle target_;
    int redirects_ = 0;
    ResponseHead head_;
    bool saw_location_ = false;
    bool head_done_ = false;
    bool redirecting_ = false;
    Clock::time_point last_activity_ = Clock::now();
    std::optional<TransferEnd> failure_;
    char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace

struct HttpClient::Loop {
    explicit Loop(const TransferLimits& limits) : limits(limits), multi(curl_multi_init())
    {
        thread = std::thread([this] { run(); });
    }

    ~Loop()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        thread.join();
        for (auto& [id, transfer] : active) curl_multi_remove_handle(multi.get(), transfer->easy());
    }

    void wake() { curl_multi_wakeup(multi.get()); }

    void run()
    {
        for (;;) {
            std::vector<std::pair<TransferId, std::unique_ptr<Transfer>>> started;
            std::vector<std::pair<TransferId, cv_common::Error>> aborted;
            std::vector<std::function<void()>> due;
            const auto now = Clock::now();
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                started.swap(incoming);
                aborted.swap(aborts);
                while (!timers.empty() && timers.begin()->first <= now) {
                    due.push_back(std::move(timers.begin()->second));
                    timers.erase(timers.begin());
                }
            }
            for (auto& [id, transfer] : started) {
                auto* added = transfer.get();
                active.emplace(id, std::move(transfer));
                if (auto end = added->start_hop(multi.get())) finish(id, std::move(*end), false);
            }
            for (auto& [id, reason] : aborted) finish(id, TransferEnd{.status = std::unexpected(std::move(reason))});
            for (auto& work : due) work();
            end_stalled(Clock::now());

            int running = 0;
            curl_multi_perform(multi.get(), &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                const auto found = std::ranges::find_if(
                    active, [&](const auto& entry) { return entry.second->easy() == message->easy_handle; });
                if (found == active.end()) continue;
                const TransferId id = found->first;
                Transfer& transfer = *found->second;
                const CURLcode code = message->data.result;
                curl_multi_remove_handle(multi.get(), transfer.easy());
                if (auto end = transfer.hop_finished(multi.get(), code)) finish(id, std::move(*end), false);
            }
            curl_multi_poll(multi.get(), nullptr, 0, poll_timeout_ms(), nullptr);
        }
    }

    // Ends every transfer that has gone without a byte for the stall limit.
    void end_stalled(Clock::time_point now)
    {
        std::vector<TransferId> stalled;
        for (const auto& [id, transfer] : active) {
            if (now - transfer->last_activity() >= limits.stall_limit) stalled.push_back(id);
        }
        for (TransferId id : stalled) {
            finish(id, TransferEnd{.status = fail(fmt::format("the transfer stalled: no data for {}",
                                                             duration_text(limits.stall_limit))),
                                   .transient = true});
        }
    }

    int poll_timeout_ms()
    {
        auto wait = std::chrono::milliseconds(1000);
        const auto now = Clock::now();
        for (const auto& [id, transfer] : active) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->last_activity() + limits.stall_limit - now);
            wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
        }
        std::lock_guard lock(mutex);
        if (!timers.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - now);
            wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
        }
        return static_cast<int>(wait.count());
    }

    // Takes the transfer off the loop and reports its end.
    void finish(TransferId id, TransferEnd end, bool in_multi = true)
    {
        const auto found = active.find(id);
        if (found == active.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        active.erase(found);
        if (in_multi) curl_multi_remove_handle(multi.get(), transfer->easy());
        transfer->handlers().on_done(std::move(end));
    }

    TransferLimits limits;
    MultiHandle multi;
    std::mutex mutex;
    bool stopping = false;
    TransferId next_id = 1;
    std::vector<std::pair<TransferId, std::unique_ptr<Transfer>>> incoming;
    std::vector<std::pair<TransferId, cv_common::Error>> aborts;
    std::multimap<Clock::time_point, std::function<void()>> timers;
    // Touched by the transfer thread only.
    std::map<TransferId, std::unique_ptr<Transfer>> active;
    std::thread thread;
};

HttpClient::HttpClient(TransferLimits limits) : limits_(limits)
{
    initialize_curl_once();
    loop_ = std::make_unique<Loop>(limits_);
}

HttpClient::~HttpClient() = default;

HttpClient::TransferId HttpClient::get(std::string url, std::optional<RangeRequest> range, ResponseHandlers handlers)
{
    auto transfer = std::make_unique<Transfer>(std::move(url), std::move(range), std::move(handlers), limits_);
    TransferId id = 0;
    {
        std::lock_guard lock(loop_->mutex);
        id = loop_->next_id++;
        loop_->incoming.emplace_back(id, std::move(transfer));
    }
    loop_->wake();
    return id;
}

void HttpClient::abort(TransferId id, cv_common::Error reason)
{
    {
        std::lock_guard lock(loop_->mutex);
        loop_->aborts.emplace_back(id, std::move(reason));
    }
    loop_->wake();
}

void HttpClient::call_after(std::chrono::milliseconds delay, std::function<void()> work)
{
    {
        std::lock_guard lock(loop_->mutex);
        loop_->timers.emplace(Clock::now() + delay, std::move(work));
    }
    loop_->wake();
}

}  // namespace cv_models
