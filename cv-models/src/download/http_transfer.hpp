#pragma once

#include "download/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv_models {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One GET with its redirects, one hop at a time on the shared multi handle.
// The callbacks see every hop; only the final response's head and body reach
// the handlers. Lives on the transfer thread.
class Transfer {
public:
    using Clock = std::chrono::steady_clock;

    Transfer(std::string url, std::optional<RangeRequest> range, ResponseHandlers handlers,
             const TransferLimits& limits);

    CURL* easy() const { return easy_.get(); }
    Clock::time_point last_activity() const { return last_activity_; }
    const ResponseHandlers& handlers() const { return handlers_; }

    // Adds the next hop to `multi`, or says why the transfer ends here.
    std::optional<TransferEnd> start_hop(CURLM* multi);
    // The hop has been taken off the multi handle: the end of the transfer, or
    // nothing when the next hop has started.
    std::optional<TransferEnd> hop_finished(CURLM* multi, CURLcode code);

private:
    static std::size_t header_callback(char* data, std::size_t, std::size_t size, void* self);
    static std::size_t body_callback(char* data, std::size_t, std::size_t size, void* self);

    bool header_line(std::string_view line);
    bool body_chunk(std::string_view chunk);
    bool accept(cv_common::Status status);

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

}  // namespace cv_models
