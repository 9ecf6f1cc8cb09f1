/*
 * Performs one HTTP GET with libcurl's easy interface, following redirects by hand so each hop
 * gets its own proxy from the environment and has its scheme checked as http or https. Transfer
 * owns the easy handle: run loops over hops, fetch_hop performs one, and the header and write
 * callbacks feed header_line and body_chunk. These pass only the final response's head and body to
 * the caller's on_head and on_chunk. A handler's error, or an HTTP 4xx or 5xx, is stored in
 * failure_, and the callback returns 0 so libcurl aborts. fetch_hop then reports that stored error
 * ahead of libcurl's code.
 */
#include "http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

namespace cv_models {

using cv_common::fail;
using cv_common::Status;

namespace {

// After 10 followed redirects, an eleventh redirect fails.
constexpr int max_redirects = 10;
// Larger receive buffers mean fewer, larger chunks; each chunk costs a write
// and a progress record.
constexpr long receive_buffer_bytes = 512 * 1024;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, TextDeleter>;

void initialize_curl_once()
{
    // The static runs curl_global_init only on the first call, once even across threads; its
    // outcome is not checked here.
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialized;
}

std::string first_set_variable(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        // An empty value counts as unset: https_proxy="" falls through to HTTPS_PROXY.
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
    // Every scheme but https takes the http list; parse_target lets no other scheme past.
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
    // The phrase only fills error messages; any code not listed reads as unknown.
    default: return "<unknown status code>";
    }
}

bool is_redirect(long status)
{
    // Codes such as 300 and 304 are not followed; they reach on_head as a final head.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only the text is lowered, so the prefix must be given in lower case.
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
    // libcurl allocates the part, and CurlText frees it.
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return fail("URL without a scheme");
    std::string scheme(CurlText(part).get());
    if (scheme != "http" && scheme != "https") return fail(fmt::format("URL scheme is not http or https: {}", scheme));
    if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return fail("URL without a host");
    // The host is only required to exist; it is freed on return.
    CurlText host(part);
    return Target{std::move(url), std::move(scheme)};
}

// One GET with its redirects. The callbacks see every hop; only the final
// response's head and body reach the handlers.
class Transfer {
public:
    Transfer(EasyHandle easy, const ResponseHandlers& handlers) : easy_(std::move(easy)), handlers_(handlers)
    {
        CURL* easy_handle = easy_.get();
        // libcurl then uses no signals, as a program with several threads needs.
        curl_easy_setopt(easy_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_handle, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, one hop at a time, so that each hop
        // gets the proxy for its own scheme and its scheme is checked.
        curl_easy_setopt(easy_handle, CURLOPT_FOLLOWLOCATION, 0L);
        // A download may take as long as it takes; libcurl's only default
        // limit is the connect phase.
        curl_easy_setopt(easy_handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
        curl_easy_setopt(easy_handle, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
        // Without this, a proxy's headers answering CONNECT would reach header_line as if they
        // were the response.
        curl_easy_setopt(easy_handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // libcurl copies string options, so the temporary may go.
        curl_easy_setopt(easy_handle, CURLOPT_NOPROXY, first_set_variable({"no_proxy", "NO_PROXY"}).c_str());
        // The buffer is a member, so it lives as long as the handle that writes into it.
        curl_easy_setopt(easy_handle, CURLOPT_ERRORBUFFER, error_text_);
        curl_easy_setopt(easy_handle, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
        // Both callbacks get this object, which therefore must stay at one address while a
        // transfer runs.
        curl_easy_setopt(easy_handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_handle, CURLOPT_WRITEFUNCTION, &Transfer::body_callback);
        curl_easy_setopt(easy_handle, CURLOPT_WRITEDATA, this);
    }

    Status run(std::string_view url)
    {
        std::string hop_url(url);
        for (int redirects = 0;; ++redirects) {
            auto target = parse_target(hop_url);
            if (!target) {
                // A bad URL from the caller is reported as a builder error; a bad redirect target
                // is named with its hop.
                if (redirects == 0) return fail("builder error: " + target.error().message());
                return fail(fmt::format("error following redirect to ({}): {}", hop_url, target.error().message()));
            }
            if (auto fetched = fetch_hop(std::move(*target), hop_url); !fetched) return fetched;
            if (!redirecting_) return {};
            if (redirects == max_redirects) return fail(fmt::format("too many redirects for url ({})", url));

            char* next = nullptr;
            // libcurl gives the Location resolved against the hop's URL, or null when it cannot
            // make one.
            curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &next);
            if (!next) return fail(fmt::format("error following redirect for url ({})", hop_url));
            hop_url = next;
        }
    }

private:
    Status fetch_hop(Target target, const std::string& hop_url)
    {
        // Points at run's local string, which is read only during perform, for error messages.
        hop_url_ = &hop_url;
        // Kept in a member because libcurl uses the URL handle during the transfer; this releases
        // the previous hop's handle.
        target_ = std::move(target.url);
        curl_easy_setopt(easy_.get(), CURLOPT_CURLU, target_.get());
        curl_easy_setopt(easy_.get(), CURLOPT_PROXY, proxy_for_scheme(target.scheme).c_str());
        // Per-hop state starts over; failure_ need not, since any failure ends run.
        error_text_[0] = '\0';
        head_done_ = false;

        const CURLcode code = curl_easy_perform(easy_.get());
        // A stored error wins over the write error libcurl reports after a callback returned 0.
        if (failure_) return fail(*failure_);
        if (code != CURLE_OK) return fail(error_text_[0] ? error_text_ : curl_easy_strerror(code));
        // A perform that succeeds without a final head is still a failure.
        if (!head_done_) return fail("the server sent no response head");
        return {};
    }

    static std::size_t header_callback(char* data, std::size_t, std::size_t size, void* self)
    {
        // Returning less than size makes libcurl abort the transfer; the second argument, always 1
        // here, is ignored.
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
        // A status line starts a new response on this hop, interim or final, so what the previous
        // one saw is dropped.
        if (line.starts_with("HTTP/")) {
            saw_location_ = false;
            redirecting_ = false;
            return true;
        }
        // Once the final head is done, trailer lines are ignored.
        if (head_done_) return true;
        if (starts_with_ignoring_case(line, "location:")) saw_location_ = true;
        // Only the blank line that ends a head goes on.
        if (line != "\r\n" && line != "\n") return true;

        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        // An interim 1xx head is passed over, and the next head is awaited.
        if (status < 200) return true;
        head_done_ = true;
        // A 3xx without a Location is not followed: it goes to on_head like any other final head.
        if (is_redirect(status) && saw_location_) {
            redirecting_ = true;
            return true;
        }
        if (status >= 400 && status <= 599) {
            // A 404, for example, becomes "HTTP status client error (404 Not Found) for url
            // (...)", and returning false aborts the transfer.
            failure_ = cv_common::Error(fmt::format("HTTP status {} error ({} {}) for url ({})",
                                                    status < 500 ? "client" : "server", status,
                                                    reason_phrase(status), *hop_url_));
            return false;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl reports -1 when the length is unknown, and that becomes no length.
        return accept(handlers_.on_head(length >= 0 ? std::optional(static_cast<std::uint64_t>(length)) : std::nullopt));
    }

    bool body_chunk(std::string_view chunk)
    {
        // A redirect's own body is not the file.
        if (redirecting_) return true;
        // A handler's failure is stored and aborts the transfer.
        return accept(handlers_.on_chunk(chunk));
    }

    bool accept(Status status)
    {
        // The error is kept for fetch_hop, which reports it in place of libcurl's.
        if (!status) failure_ = std::move(status.error());
        return status.has_value();
    }

    EasyHandle easy_;
    const ResponseHandlers& handlers_;
    UrlHandle target_;
    const std::string* hop_url_ = nullptr;
    bool saw_location_ = false;
    bool head_done_ = false;
    bool redirecting_ = false;
    std::optional<cv_common::Error> failure_;
    char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Status http_get(std::string_view url, const ResponseHandlers& handlers)
{
    initialize_curl_once();
    EasyHandle easy(curl_easy_init());
    if (!easy) return fail("could not create an HTTP client");
    Transfer transfer(std::move(easy), handlers);
    return transfer.run(url);
}

}  // namespace cv_models
