/*
 * Tells whether a path exactly matches one of the compiled-in assets, for example "/" for the page
 * itself.
 */
#include "page/page_assets.hpp"

#include <algorithm>

namespace cv_api::page {

bool is_asset_path(std::string_view path)
{
    return std::ranges::any_of(assets(), [path](const Asset& asset) { return asset.path == path; });
}

}  // namespace cv_api::page
