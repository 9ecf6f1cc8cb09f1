/*
 * Derives display names, ids and file names for models, and resolves a user's key to one manifest
 * entry. Display names come from a request, a file stem or a URL's last segment, and are then
 * trimmed. slug turns a name into a lowercase ASCII id. Ids and file names that collide with
 * existing entries get a random hex suffix. find_model tries the exact id, then the exact name,
 * then the name ignoring ASCII case.
 */
#include "cv_models/names.hpp"

#include "cv_common/random.hpp"
#include "cv_common/text.hpp"

#include <algorithm>

namespace cv_models {

namespace {

constexpr std::string_view gguf_suffix = ".gguf";

bool ends_with_gguf(std::string_view text) { return text.size() >= gguf_suffix.size() && text.ends_with(gguf_suffix); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    // The lengths must match, and only A to Z are folded, so non-ASCII letters compare byte for
    // byte.
    return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

// The indices of the models whose name `matches`.
template <class Matches>
std::vector<std::size_t> named(const std::vector<ManagedModel>& models, Matches matches)
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (matches(models[i].name)) found.push_back(i);
    }
    return found;
}

// Everything after the last "/", query and fragment included.
std::string_view last_url_segment(std::string_view url)
{
    const auto slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// The last component of `path` without its last extension; none for a path
// that ends in no file name, such as "/" or "..".
std::optional<std::string> file_stem(const std::filesystem::path& path)
{
    const auto file_name = path.filename();
    // filename() is empty for "/" and is ".." for "a/..".
    if (file_name.empty() || file_name == "..") return std::nullopt;
    return file_name.stem().string();
}

bool id_in_use(const ModelManifest& manifest, std::string_view id)
{
    return std::ranges::any_of(manifest.models, [&](const ManagedModel& model) { return model.id == id; });
}

}  // namespace

std::string clean_name(std::string_view text)
{
    // Tabs and line breaks inside the name become spaces; a name that trims to nothing becomes
    // "Untitled Model".
    std::string name(cv_common::trim_unicode_whitespace(text));
    std::ranges::replace_if(
        name, [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    if (name.empty()) return "Untitled Model";
    return name;
}

std::string slug(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // An invalid byte counts as one character of its own.
        const auto decoded = cv_common::decode_utf8(text, pos);
        const std::size_t length = decoded ? decoded->length : 1;
        const char c = text[pos];
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Each run of characters other than ASCII letters and digits collapses into one "-", and
        // no "-" is written at the start. For example, "Llama 3 (8B).gguf" gives
        // "llama-3-8b-gguf".
        const char mapped = length == 1 && ascii_alnum ? ascii_lower(c) : '-';
        if (mapped != '-' || (!out.empty() && out.back() != '-')) out.push_back(mapped);
        pos += length;
    }
    // Since runs are collapsed, at most one "-" can trail. A name made only of symbols or
    // non-ASCII letters yields the empty string.
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::string normalized_name(const std::optional<std::string>& requested, const std::filesystem::path& source)
{
    if (requested) return clean_name(*requested);
    const auto stem = file_stem(source);
    // A source with no file name, or with a stem that is not valid UTF-8, gets a fixed name
    // instead.
    if (stem && cv_common::is_valid_utf8(*stem)) return clean_name(*stem);
    return "Local GGUF Model";
}

std::string normalized_download_name(const std::optional<std::string>& requested, std::string_view url)
{
    if (requested) return clean_name(*requested);
    std::string_view segment = last_url_segment(url);
    // Only a lowercase ".gguf" is stripped here. An empty segment, as from a URL ending in "/",
    // becomes "Untitled Model" through clean_name.
    if (ends_with_gguf(segment)) segment.remove_suffix(gguf_suffix.size());
    return clean_name(segment);
}

std::string unique_model_id(const ModelManifest& manifest, std::string_view display_name)
{
    std::string base = slug(display_name);
    // An empty slug, as from a name written in another script, gets a random id.
    if (base.empty()) base = "model-" + cv_common::random_hex();
    if (!id_in_use(manifest, base)) return base;
    // A taken slug gets "-" and random hex appended, so "llama-3" becomes "llama-3-" followed by
    // the hex.
    return base + "-" + cv_common::random_hex();
}

std::string unique_file_name(const ModelManifest& manifest, std::string_view id, const std::filesystem::path& source)
{
    // extension() keeps the dot and is empty for names like ".gguf".
    std::string extension = source.filename().extension().string();
    // The dot is dropped and the source's extension is kept as written, so "M.GGUF" yields id +
    // ".GGUF"; an empty or non-UTF-8 extension becomes "gguf".
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty() || !cv_common::is_valid_utf8(extension)) extension = "gguf";
    return unique_manifest_file_name(manifest.models, std::string(id) + "." + extension);
}

std::string unique_download_file_name(const ModelManifest& manifest, std::string_view id, std::string_view url)
{
    const std::string_view segment = last_url_segment(url);
    std::string lower(segment);
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    // The .gguf test ignores case, but the segment is kept as written. A segment that does not end
    // in .gguf, query included, is treated as "model.gguf", which gives the base "model".
    const std::string source_name = ends_with_gguf(lower) ? std::string(segment) : "model.gguf";
    std::string base = slug(file_stem(source_name).value_or(""));
    // The id is used only when the stem has no ASCII letter or digit, as in "%%.gguf".
    if (base.empty()) base = id;
    return unique_manifest_file_name(manifest.models, base + ".gguf");
}

std::string unique_manifest_file_name(const std::vector<ManagedModel>& models, std::string_view candidate)
{
    const bool taken =
        std::ranges::any_of(models, [&](const ManagedModel& model) { return model.file_name == candidate; });
    // Only the manifest's names are compared here; move_to_free_name handles a file of the same
    // name already on disk when it renames.
    return taken ? with_random_suffix(candidate) : std::string(candidate);
}

std::string with_random_suffix(std::string_view file_name)
{
    // "a.gguf" becomes "a-" plus hex plus ".gguf". Any other name, such as "a.bin", gets the hex
    // and ".gguf" after its whole text.
    if (ends_with_gguf(file_name)) file_name.remove_suffix(gguf_suffix.size());
    return std::string(file_name) + "-" + cv_common::random_hex() + ".gguf";
}

Result<std::size_t> find_model(const std::vector<ManagedModel>& models, std::string_view key)
{
    const auto by_id = std::ranges::find(models, key, &ManagedModel::id);
    if (by_id != models.end()) return static_cast<std::size_t>(by_id - models.begin());
    // Name matches are tried only when no id matches, and case-insensitive ones only when no exact
    // name matches, so one exact name wins over others that differ only by case.
    auto found = named(models, [&](std::string_view name) { return name == key; });
    if (found.empty()) found = named(models, [&](std::string_view name) { return same_ignoring_case(name, key); });
    if (found.size() == 1) return found.front();
    // No match fails with the model_not_found code. Several matches fail with model_ambiguous and
    // list their ids in manifest order.
    if (found.empty())
        return cv_common::fail(model_error(ModelError::unknown_model, key).with_code(std::string(model_not_found)));
    std::string ids;
    for (const std::size_t i : found) ids += (ids.empty() ? "" : ", ") + models[i].id;
    return cv_common::fail(cv_common::Error("model name '" + std::string(key) + "' matches several models: " + ids)
                               .with_code(std::string(model_ambiguous)));
}

}  // namespace cv_models
