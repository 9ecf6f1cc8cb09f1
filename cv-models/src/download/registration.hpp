#pragma once

#include "cv_models/manifest_store.hpp"
#include "cv_models/records.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace cv_models {

// A downloaded file, complete and checked, ready to enter the library.
struct FinishedDownload {
    // In the models folder, still locked by the download that wrote it.
    std::filesystem::path file;
    std::string name;
    // The id chosen when the transfer began.
    std::string reserved_id;
    std::string url;
    std::uint64_t size_bytes = 0;
    bool set_default = false;
};

// Adds the entry of `finished` to the library and gives its file its final
// name, under the change lock. Names are settled against the library as it is
// now: an import or another download may have taken the reserved id or the
// file name during the transfer.
Result<ManagedModel> register_download(ManifestStore& store, const FinishedDownload& finished);

}  // namespace cv_models
