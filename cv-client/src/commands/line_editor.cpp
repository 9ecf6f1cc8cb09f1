/*
 * Wraps the editline readline functions. The constructor sets up an in-memory history of at most
 * history_lines entries and loads the file when one is given. read returns each line, telling
 * Ctrl-C apart from the end of input by the InterruptCatcher flag. A line with text is added to
 * the history, and the whole history is then written back to the file.
 */
#include "line_editor.hpp"

#include "../interrupt.hpp"

#include <editline/readline.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace cv_client {

namespace {

constexpr int history_lines = 1000;

}  // namespace

std::optional<std::filesystem::path> history_file()
{
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / "Library" / "Application Support" / "Corvane" / "client" / "history";
}

LineEditor::LineEditor(std::optional<std::filesystem::path> history) : history_(std::move(history))
{
    using_history();
    stifle_history(history_lines);
    if (!history_) return;
    std::error_code ignored;
    // A failure to make the folders is ignored; the open and read below then fail as well, and the
    // editor works without a saved history.
    std::filesystem::create_directories(history_->parent_path(), ignored);
    // Made here, so that it is the owner's alone before the first line goes in.
    const int fd = ::open(history_->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    read_history(history_->c_str());
}

LineEditor::Line LineEditor::read(const char* prompt)
{
    InterruptCatcher::reset();
    char* raw = readline(prompt);
    // A null line counts as interrupted if Ctrl-C was caught since the reset above, and as the end
    // of input otherwise.
    if (!raw) return {InterruptCatcher::interrupted() ? Line::Kind::interrupted : Line::Kind::ended, {}};
    std::string text(raw);
    std::free(raw);
    // Lines of only spaces or tabs stay out of the history.
    if (text.find_first_not_of(" \t") != std::string::npos) {
        add_history(text.c_str());
        if (history_) write_history(history_->c_str());
    }
    return {Line::Kind::text, std::move(text)};
}

}  // namespace cv_client
