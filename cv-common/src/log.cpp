#include "cv_common/log.hpp"

#include <atomic>

namespace cv_common::log {

namespace {

// Set once at startup and never replaced while events flow, so readers need
// no lock; the destination lives for the rest of the process.
std::atomic<Destination*> installed{nullptr};

}  // namespace

void install(std::shared_ptr<Destination> destination)
{
    // Deliberately kept alive until the process ends: events may be emitted
    // from any thread up to the very end.
    static std::shared_ptr<Destination> owner;
    owner = std::move(destination);
    installed.store(owner.get(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target)
{
    const Destination* destination = installed.load(std::memory_order_acquire);
    return destination != nullptr && destination->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::span<const Span> spans)
{
    Destination* destination = installed.load(std::memory_order_acquire);
    if (destination == nullptr || !destination->enabled(level, target)) return;
    destination->write(Event{std::chrono::system_clock::now(), level, target, message, fields, spans});
}

}  // namespace cv_common::log
