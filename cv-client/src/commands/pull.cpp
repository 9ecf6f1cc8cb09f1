#include "cv_client/commands.hpp"
#include "cv_client/display.hpp"
#include "cv_client/event_reader.hpp"

#include "cv_common/json_writer.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cv_client {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> number(const cv_common::json::Value* value)
{
    if (!value || value->kind != cv_common::json::Kind::number) return std::nullopt;
    return std::strtoull(value->text.c_str(), nullptr, 10);
}

// Shows the download's progress: on a terminal one line redrawn in place,
// elsewhere a plain line per stage and at most one a second while bytes flow.
class ProgressDisplay {
public:
    explicit ProgressDisplay(bool terminal) : terminal_(terminal) {}

    void update(const cv_common::json::Value& progress)
    {
        const auto now = Clock::now();
        std::string stage = string_member(progress, "stage");
        if (stage == "transferring" && !transfer_began_) {
            transfer_began_ = now;
        }
        view_.bytes = number(member(progress, "bytes_transferred")).value_or(view_.bytes);
        view_.total = number(member(progress, "total_bytes"));
        view_.seconds = transfer_began_ ? std::chrono::duration<double>(now - *transfer_began_).count() : 0;
        const bool new_stage = stage != view_.stage;
        view_.stage = std::move(stage);
        const auto interval = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        if (!new_stage && now - last_shown_ < interval) return;
        last_shown_ = now;
        show();
    }

    // Ends the redrawn line, so that what follows starts on a line of its own.
    void finish()
    {
        if (terminal_ && drawn_) std::fputs("\n", stdout);
        drawn_ = false;
        std::fflush(stdout);
    }

private:
    void show()
    {
        const std::string line = fmt::format("{:<12} {}", view_.stage, progress_line(view_, terminal_ ? 30 : 0));
        if (terminal_) {
            fmt::print("\r{}\x1b[K", line);
            drawn_ = true;
        } else {
            fmt::print("{}\n", line);
        }
        std::fflush(stdout);
    }

    bool terminal_;
    bool drawn_ = false;
    TransferView view_;
    std::optional<Clock::time_point> transfer_began_;
    Clock::time_point last_shown_{};
};

}  // namespace

cv_common::Status pull_model(DaemonClient& client, const std::string& url, const AddOptions& options)
{
    cv_common::json::Writer body;
    body.begin_object().key("url").string(url).key("name").optional_string(options.name);
    body.key("set_default").boolean(options.set_default).end_object();

    ProgressDisplay display(isatty(STDOUT_FILENO) == 1);
    std::optional<cv_common::Status> outcome;
    EventReader events([&](const Event& event) {
        auto data = cv_common::json::parse(event.data);
        if (!data) {
            outcome = cv_common::fail("the daemon sent an event that is not JSON: " + event.data);
        } else if (event.name == "progress") {
            display.update(*data);
        } else if (event.name == "complete") {
            display.finish();
            fmt::print("pulled {} ({}, {})\n", string_member(*data, "id"), string_member(*data, "name"),
                       human_size(number(member(*data, "size_bytes")).value_or(0)));
            outcome = cv_common::Status{};
        } else if (event.name == "error") {
            outcome = cv_common::fail("download failed: " + string_member(*data, "message"));
        }
        return !outcome;
    });
    auto answer = client.post_streamed("/v1/model-library/download", body.take(),
                                       [&](std::string_view bytes) { return events.feed(bytes); });
    display.finish();
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) return std::unexpected(answer_error(*answer));
    if (!outcome) return cv_common::fail("the download ended without a result");
    return *outcome;
}

}  // namespace cv_client
