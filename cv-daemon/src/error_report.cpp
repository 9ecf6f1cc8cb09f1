/*
 * Walks the error's cause chain into a list first, so that the number of causes decides whether
 * they are indented or numbered.
 */
#include "error_report.hpp"

#include <fmt/format.h>

#include <vector>

namespace cv_daemon {

std::string error_report(const cv_common::Error& error)
{
    std::string report = "Error: " + error.message() + "\n";
    std::vector<const cv_common::Error*> causes;
    for (const cv_common::Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
        causes.push_back(cause);
    if (causes.empty()) return report;

    report += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (causes.size() == 1) {
            report += "    " + causes[i]->message() + "\n";
        } else {
            // Two or more causes are numbered right-aligned in five columns, so cause 0 shows as
            // four spaces, "0: " and its message.
            report += fmt::format("{:>5}: {}\n", i, causes[i]->message());
        }
    }
    return report;
}

}  // namespace cv_daemon
