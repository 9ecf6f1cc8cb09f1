/*
 * Asks the daemon to download a model and follows the events it streams back. Each event reaches
 * the EventReader callback in pull_model, which sets `outcome` on an error or on completion, feeds
 * progress to ProgressDisplay, or, when detached, stops at the first other event. Ctrl-C closes
 * the stream, and the download id from the x-download-id header is then used to cancel the
 * download on the daemon. cancel_download posts to the cancel route for a given id.
 */
#include "cv_client/commands.hpp"
#include "cv_client/display.hpp"
#include "cv_client/event_reader.hpp"

#include "../interrupt.hpp"
#include "cv_client/terminal_text.hpp"

#include "cv_common/json_writer.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cv_client {

namespace {

using Clock = std::chrono::steady_clock;

// Shows the download's progress: on a terminal one line redrawn in place,
// elsewhere a plain line per stage and at most one a second while bytes flow.
class ProgressDisplay {
public:
    explicit ProgressDisplay(bool terminal) : terminal_(terminal) {}

    void update(const cv_common::json::Value& progress)
    {
        const auto now = Clock::now();
        std::string stage = shown_member(progress, "stage");
        // The transfer clock starts at the first "transferring" event and is never restarted, so
        // the elapsed time counts from then.
        if (stage == "transferring" && !transfer_began_) {
            transfer_began_ = now;
        }
        // A progress event without a byte count keeps the last count, while a missing total clears
        // the total.
        view_.bytes = unsigned_member(progress, "bytes_transferred").value_or(view_.bytes);
        view_.total = unsigned_member(progress, "total_bytes");
        view_.seconds = transfer_began_ ? std::chrono::duration<double>(now - *transfer_began_).count() : 0;
        const bool new_stage = stage != view_.stage;
        view_.stage = std::move(stage);
        const auto interval = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        // A new stage always shows. Otherwise a line shows at most every 100 ms on a terminal and
        // every 1 s elsewhere; e.g. events at 0, 50 and 120 ms on a terminal show the first and
        // the third.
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
            // "\r" returns to the start of the line, and ESC[K erases whatever a longer earlier
            // line left behind.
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

// Ends the download on the daemon's side, after a Ctrl-C.
cv_common::Status cancel_after_interrupt(DaemonClient& client, const std::optional<std::string>& id)
{
    // Without the id there is nothing to cancel, so the download may go on in the daemon.
    if (!id) return cv_common::fail("stopped before the daemon named the download; it may still be running");
    if (auto cancelled = cancel_download(client, *id); !cancelled) {
        return cv_common::fail("stopped, but the download " + *id +
                               " was not cancelled: " + cancelled.error().message());
    }
    // A successful cancel still returns a failure, so the stopped command ends unsuccessfully with
    // this message.
    return cv_common::fail("download " + *id + " cancelled");
}

}  // namespace

cv_common::Status cancel_download(DaemonClient& client, const std::string& id)
{
    auto cancelled = json_answer(
        client.post(fmt::format("/v1/model-library/downloads/{}/cancel", boost::urls::encode(id, boost::urls::pchars)),
                    std::nullopt));
    if (!cancelled) return std::unexpected(cancelled.error());
    return {};
}

cv_common::Status pull_model(DaemonClient& client, const std::string& url, const AddOptions& options, bool detach)
{
    cv_common::json::Writer body;
    body.begin_object().key("url").string(url).key("name").optional_string(options.name);
    body.key("set_default").boolean(options.set_default).end_object();

    ProgressDisplay display(isatty(STDOUT_FILENO) == 1);
    std::optional<cv_common::Status> outcome;
    bool under_way = false;
    EventReader events([&](const Event& event) {
        // Events are checked in a fixed order: unreadable JSON, an error, completion, and then,
        // when detached, any other event ends the wait.
        auto data = cv_common::json::parse(event.data);
        if (!data) {
            outcome = cv_common::fail("the daemon sent an event that is not JSON: " + event.data);
        } else if (event.name == "error") {
            outcome = cv_common::fail("download failed: " + string_member(*data, "message"));
        } else if (event.name == "complete") {
            display.finish();
            fmt::print("pulled {} ({}, {})\n", shown_member(*data, "id"), shown_member(*data, "name"),
                       human_size(unsigned_member(*data, "size_bytes").value_or(0)));
            outcome = cv_common::Status{};
        } else if (detach) {
            // The download has begun without failing: that is all a detached pull waits for.
            under_way = true;
            return false;
        } else if (event.name == "progress") {
            display.update(*data);
        }
        // Reading stops as soon as an outcome is set.
        return !outcome;
    });
    // The catcher lives through the whole request, and the reset drops any earlier Ctrl-C.
    InterruptCatcher catcher;
    InterruptCatcher::reset();
    auto answer = client.post_streamed(
        "/v1/model-library/download", body.take(), [&](std::string_view bytes) { return events.feed(bytes); },
        [] { return InterruptCatcher::interrupted(); });
    // Ends a redrawn progress line before any message that follows.
    display.finish();
    if (!answer) return std::unexpected(answer.error());
    const auto id = answer->header("x-download-id");
    // Stopped, perhaps before the answer's head: only the id tells what to cancel.
    if (!outcome && InterruptCatcher::interrupted()) return cancel_after_interrupt(client, id);
    if (answer->status != 200) return std::unexpected(answer_error(*answer));
    if (events.too_large()) {
        return cv_common::fail(
            fmt::format("the daemon sent an event larger than {}", human_size(events.max_event_bytes())));
    }
    if (under_way) {
        // A detached pull can only be reported and cancelled by its id, so without the id the
        // command fails.
        if (!id) return cv_common::fail("the download started, but the daemon did not name it");
        const std::string shown = terminal_safe(*id);
        fmt::print(
            "downloading {} in the daemon; `corvane ls` lists it when it is done, `corvane cancel {}` stops it\n",
            shown, shown);
        return {};
    }
    // The stream closed with no error, no completion and no detach.
    if (!outcome) return cv_common::fail("the download ended without a result");
    return *outcome;
}

}  // namespace cv_client
