#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cv_client {

// Where the conversation's input history is kept: beside the daemon's own
// data, in `$HOME/Library/Application Support/Corvane/client/history`, the
// one layout used on every platform. Nothing without a HOME.
std::optional<std::filesystem::path> history_file();

// The lines a person types, with editing and a history when `history` is
// given (loaded at once, written after each line, readable by the owner only).
class LineEditor {
public:
    explicit LineEditor(std::optional<std::filesystem::path> history);

    struct Line {
        enum class Kind { text, interrupted, ended } kind;
        std::string text;
    };
    Line read(const char* prompt);

private:
    std::optional<std::filesystem::path> history_;
};

}  // namespace cv_client
