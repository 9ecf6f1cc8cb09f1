/*
 * Runs one HTTP GET on a libcurl easy handle and follows redirects itself, one hop at a time, on a
 * multi handle the caller supplies. The constructor sets the options that every hop shares.
 * start_hop parses the hop's URL, sets the proxy for its scheme and adds the handle to the multi
 * handle. Once the multi handle has dropped the handle, hop_finished turns the curl result into a
 * TransferEnd or starts the next hop. The header and body callbacks feed header_line and
 * body_chunk, which pass only the final response's head and body to the handlers and keep the
 * first failure in failure_.
 */
#include "download/http_transfer.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <initializer_list>

namespace cv_models {

using cv_common::fail;

namespace {

// hop_finished follows a redirect only while redirects_ is below this. So 10 redirects are
// followed, and an 11th response that also redirects ends the transfer.
constexpr int max_redirects = 10;
// Larger receive buffers mean fewer, larger chunks; each chunk costs a write
// and a progress record.
constexpr long receive_buffer_bytes = 512 * 1024;

// Frees the strings that curl_url_get allocates.
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, TextDeleter>;

// An empty value counts as unset. When no variable is set, the result is an empty string.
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
    // Only "http" reaches the second line, because parse_target refuses every other scheme.
    if (scheme == "https") return first_set_variable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    return first_set_variable({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
}

// Beast's table of reason phrases is header-only: the downloads use it without
// linking Beast's networking.
std::string_view reason_phrase(long status)
{
    namespace http = boost::beast::http;
    // Codes that Beast does not list map to unknown and get the placeholder text instead of a
    // phrase.
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return "<unknown status code>";
    const auto reason = http::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

bool is_redirect(long status)
{
    // 300 and 304 are not redirects here. They fall through header_line as final heads below 400
    // and go to on_head.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only `text` is lowered, so `prefix` must already be lower case. For example, "Location: /x"
// matches "location:".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// `url` is handed to the easy handle through CURLOPT_CURLU, which libcurl does not copy, so its
// owner must outlive the hop.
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
    // The host is fetched only to prove that one exists, and it is freed at once.
    CurlText host(part);
    return Target{std::move(url), std::move(scheme)};
}

// The value of a header line "name: value\r\n", without the surrounding blanks.
std::string_view header_value(std::string_view line, std::size_t name_length)
{
    // `name_length` covers the colon. For example, "ETag:  \"a1\"\r\n" with 5 gives "\"a1\"", with
    // the blanks and the CRLF trimmed.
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
        // Stops before start * 10 + 9 could pass UINT64_MAX.
        if (start > (UINT64_MAX - 9) / 10) return std::nullopt;
        start = start * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
    }
    // If `digits` reaches the size, the text ended right after the number and had no '-'.
    if (digits == 0 || digits >= content_range.size() || content_range[digits] != '-') return std::nullopt;
    return start;
}

// A dropped connection, a short body or an HTTP/2 failure may succeed on a new try. Any other
// code, timeouts and name resolution included, is final.
bool is_transient(CURLcode code)
{
    switch (code) {
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// Every other 4xx or 5xx status is final.
bool is_transient_status(long status)
{
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

// hop_url_ is copied from url_ after url_ takes the argument, which works only because url_ is
// declared first. If curl_easy_init fails, nothing is set, and start_hop reports it.
Transfer::Transfer(std::string url, std::optional<RangeRequest> range, ResponseHandlers handlers,
                   const TransferLimits& limits)
    : easy_(curl_easy_init()), url_(std::move(url)), hop_url_(url_), handlers_(std::move(handlers))
{
    if (!easy_) return;
    CURL* easy_handle = easy_.get();
    // Keeps libcurl from using signals, which a threaded program cannot share with it.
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
    // A proxy's CONNECT response would otherwise reach header_line and pass there for a final
    // head.
    curl_easy_setopt(easy_handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl copies string options, so the temporary can go at once.
    curl_easy_setopt(easy_handle, CURLOPT_NOPROXY, first_set_variable({"no_proxy", "NO_PROXY"}).c_str());
    curl_easy_setopt(easy_handle, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy_handle, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    // The handle calls back into this object, so the Transfer must stay at one address while the
    // handle is live.
    curl_easy_setopt(easy_handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_handle, CURLOPT_WRITEFUNCTION, &Transfer::body_callback);
    curl_easy_setopt(easy_handle, CURLOPT_WRITEDATA, this);
    // The range is open-ended. For example, from = 1000 gives "1000-", which asks for byte 1000 to
    // the end. With If-Range, a server whose file no longer matches the validator sends the whole
    // file with 200.
    if (range) {
        const std::string from = fmt::format("{}-", range->from);
        curl_easy_setopt(easy_handle, CURLOPT_RANGE, from.c_str());
        if (!range->validator.empty()) {
            // libcurl does not copy the header list, so extra_headers_ keeps it alive.
            extra_headers_.reset(curl_slist_append(nullptr, ("If-Range: " + range->validator).c_str()));
            curl_easy_setopt(easy_handle, CURLOPT_HTTPHEADER, extra_headers_.get());
        }
    }
}

// Returns nothing once the hop is running. The first URL and a redirect target get different
// messages when they fail to parse.
std::optional<TransferEnd> Transfer::start_hop(CURLM* multi)
{
    if (!easy_) return TransferEnd{.status = fail("could not create an HTTP client")};
    auto target = parse_target(hop_url_);
    if (!target) {
        if (redirects_ == 0) return TransferEnd{.status = fail("builder error: " + target.error().message())};
        return TransferEnd{
            .status = fail(fmt::format("error following redirect to ({}): {}", hop_url_, target.error().message()))};
    }
    // This replaces the previous hop's URL handle, which is safe because the easy handle is off
    // the multi handle by now.
    target_ = std::move(target->url);
    curl_easy_setopt(easy_.get(), CURLOPT_CURLU, target_.get());
    curl_easy_setopt(easy_.get(), CURLOPT_PROXY, proxy_for_scheme(target->scheme).c_str());
    // Clears the previous hop's state so that its redirect flag or error text does not carry over.
    error_text_[0] = '\0';
    head_done_ = false;
    redirecting_ = false;
    last_activity_ = Clock::now();
    if (curl_multi_add_handle(multi, easy_.get()) != CURLM_OK) {
        return TransferEnd{.status = fail("could not start an HTTP transfer")};
    }
    return std::nullopt;
}

std::optional<TransferEnd> Transfer::hop_finished(CURLM* multi, CURLcode code)
{
    // A callback's refusal makes curl end with a write error, so the stored failure must come
    // first or its real cause would be lost.
    if (failure_) return std::move(*failure_);
    if (code != CURLE_OK) {
        return TransferEnd{.status = fail(error_text_[0] ? error_text_ : curl_easy_strerror(code)),
                           .transient = is_transient(code)};
    }
    // curl succeeded but saw only interim heads or none at all.
    if (!head_done_) return TransferEnd{.status = fail("the server sent no response head"), .transient = true};
    if (!redirecting_) return TransferEnd{};
    if (redirects_ == max_redirects)
        return TransferEnd{.status = fail(fmt::format("too many redirects for url ({})", url_))};

    char* next = nullptr;
    // libcurl resolves Location against the hop's URL even without FOLLOWLOCATION, and gives null
    // when there is none. The string belongs to the handle, so it is copied before the next hop
    // starts.
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &next);
    if (!next) return TransferEnd{.status = fail(fmt::format("error following redirect for url ({})", hop_url_))};
    hop_url_ = next;
    ++redirects_;
    return start_hop(multi);
}

// libcurl passes 1 as the item size, so the third argument is the byte count. Returning anything
// else makes libcurl abort the transfer.
std::size_t Transfer::header_callback(char* data, std::size_t, std::size_t size, void* self)
{
    return static_cast<Transfer*>(self)->header_line({data, size}) ? size : 0;
}

std::size_t Transfer::body_callback(char* data, std::size_t, std::size_t size, void* self)
{
    return static_cast<Transfer*>(self)->body_chunk({data, size}) ? size : 0;
}

// Interim (1xx) responses come before the final one on the same hop, and
// chunked bodies may end in trailers: only the first complete head of a
// final status counts.
bool Transfer::header_line(std::string_view line)
{
    last_activity_ = Clock::now();
    // Each status line starts a new head, so a 100 Continue leaves nothing behind for the final
    // response.
    if (line.starts_with("HTTP/")) {
        saw_location_ = false;
        redirecting_ = false;
        head_ = {};
        return true;
    }
    // Trailers after a final head are ignored.
    if (head_done_) return true;
    if (starts_with_ignoring_case(line, "location:")) saw_location_ = true;
    if (starts_with_ignoring_case(line, "etag:")) head_.etag = header_value(line, 5);
    if (starts_with_ignoring_case(line, "last-modified:")) head_.last_modified = header_value(line, 14);
    if (starts_with_ignoring_case(line, "content-range:")) head_.range_start = range_start_of(header_value(line, 14));
    // Only the blank line ending a head goes past this point.
    if (line != "\r\n" && line != "\n") return true;

    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &head_.status);
    // An interim status, such as 100, waits for the next head.
    if (head_.status < 200) return true;
    head_done_ = true;
    // A redirect status without Location counts as final. For example, a bare 302 goes to on_head.
    if (is_redirect(head_.status) && saw_location_) {
        redirecting_ = true;
        return true;
    }
    if (head_.status >= 400 && head_.status <= 599) {
        failure_ = TransferEnd{
            .status =
                fail(fmt::format("HTTP status {} error ({} {}) for url ({})", head_.status < 500 ? "client" : "server",
                                 head_.status, reason_phrase(head_.status), hop_url_)),
            .transient = is_transient_status(head_.status),
            .http_status = head_.status,
        };
        // Returning false aborts the transfer, and hop_finished reports failure_ instead of curl's
        // write error.
        return false;
    }
    // Stays at -1 when the server declares no length. For a 206 response it is the length of the
    // part.
    curl_off_t length = -1;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head_.declared_length = static_cast<std::uint64_t>(length);
    return accept(handlers_.on_head(head_));
}

bool Transfer::body_chunk(std::string_view chunk)
{
    last_activity_ = Clock::now();
    // A redirect's own body is not the file.
    if (redirecting_) return true;
    return accept(handlers_.on_chunk(chunk));
}

// Once failure_ is set it stays set, so every later callback refuses and curl stops.
bool Transfer::accept(cv_common::Status status)
{
    if (!status) failure_ = TransferEnd{.status = std::move(status)};
    return !failure_;
}

}  // namespace cv_models
