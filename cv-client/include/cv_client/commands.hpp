#pragma once

#include "cv_client/daemon_client.hpp"

#include "cv_common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The subcommands of `corvane`. Each writes its result to standard output and
// returns its failure, which the caller prints as one line.
namespace cv_client {

cv_common::Status show_status(DaemonClient& client);
cv_common::Status list_models(DaemonClient& client, bool as_json);

struct AddOptions {
    std::optional<std::string> name;
    bool set_default = false;
};
// Follows the download to its end; Ctrl-C cancels it. With `detach`, only
// until it is under way: it goes on in the daemon, and its id is printed.
cv_common::Status pull_model(DaemonClient& client, const std::string& url, const AddOptions& options, bool detach);
cv_common::Status cancel_download(DaemonClient& client, const std::string& id);
cv_common::Status import_model(DaemonClient& client, const std::string& path, const AddOptions& options);
cv_common::Status rename_model(DaemonClient& client, const std::string& id, const std::string& name);
cv_common::Status set_default_model(DaemonClient& client, const std::string& id);
cv_common::Status remove_model(DaemonClient& client, const std::string& id, bool keep_file);

// The models in memory: size, requests running, and until when they stay.
cv_common::Status list_loaded(DaemonClient& client);
cv_common::Status load_model(DaemonClient& client, const std::string& id);
// A library model's architecture, parameters, quantization, context length
// and whether its file carries a chat template.
cv_common::Status show_model(DaemonClient& client, const std::string& id);
cv_common::Status unload_model(DaemonClient& client, const std::string& id);

struct ChatOptions {
    // The library model that answers; the daemon's served model when unset.
    std::optional<std::string> model;
    std::optional<std::string> system;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    bool verbose = false;  // the prompt's and the generation's speeds after each answer
};
// One answer to `prompt` followed by whatever standard input holds when it is
// not a terminal; with neither, on a terminal, the conversation.
cv_common::Status run_prompt(DaemonClient& client, std::optional<std::string> prompt, const ChatOptions& options);
// The interactive conversation; on a terminal its input history is kept
// across runs, in ~/Library/Application Support/Corvane/client/history.
cv_common::Status chat(DaemonClient& client, const ChatOptions& options);

}  // namespace cv_client
