#pragma once

#include "cv_models/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a new model's display name, id and file name are derived. Pure functions:
// uniqueness is checked only against the entries of an already loaded manifest.
namespace cv_models {

// The error codes of a lookup that finds no model, or a name held by several.
inline constexpr std::string_view model_not_found = "model_not_found";
inline constexpr std::string_view model_ambiguous = "model_ambiguous";

// The index of the model `key` means, the one lookup of every endpoint and
// command: the model with that identifier, else the one with that name, else
// the one whose name matches ignoring ASCII case. Fails with model_not_found
// ("model not found: KEY"), or with model_ambiguous when a name matches
// several ("model name 'KEY' matches several models: ID, ID").
Result<std::size_t> find_model(const std::vector<ManagedModel>& models, std::string_view key);

// Trims Unicode white space, turns each tab, line feed and carriage return into
// one space; "Untitled Model" when nothing is left.
std::string clean_name(std::string_view text);

// Lower-case ASCII letters and digits with single inner "-"; every other
// Unicode scalar value becomes "-". May be empty.
std::string slug(std::string_view text);

// The requested name, else the source file's stem, else "Local GGUF Model".
std::string normalized_name(const std::optional<std::string>& requested, const std::filesystem::path& source);

// The requested name, else the URL's last segment without a final ".gguf".
std::string normalized_download_name(const std::optional<std::string>& requested, std::string_view url);

std::string unique_model_id(const ModelManifest& manifest, std::string_view display_name);

// The id with the source's extension as written ("gguf" when it has none).
std::string unique_file_name(const ModelManifest& manifest, std::string_view id, const std::filesystem::path& source);

// The slug of the URL's file stem (or the id) with ".gguf".
std::string unique_download_file_name(const ModelManifest& manifest, std::string_view id, std::string_view url);

// `candidate` when no entry uses it, else with_random_suffix(candidate).
std::string unique_manifest_file_name(const std::vector<ManagedModel>& models, std::string_view candidate);

// The candidate without a final ".gguf", "-", 32 random hex digits and ".gguf".
std::string with_random_suffix(std::string_view file_name);

}  // namespace cv_models
