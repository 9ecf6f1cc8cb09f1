#pragma once

#include <span>
#include <string_view>

// The chat page's files, bundled from web/ at build time and compiled in.
namespace cv_api::page {

struct Asset {
    std::string_view path;  // where it is served, "/" for the page itself
    std::string_view content_type;
    std::string_view etag;  // quoted, from the bytes
    std::string_view bytes;
};

std::span<const Asset> assets();

}  // namespace cv_api::page
