/*
 * Turns failures into text: an OS error number becomes the C library's message followed by the
 * number, and a stored exception becomes its message.
 */
#include "cv_common/error.hpp"

#include <boost/asio/multiple_exceptions.hpp>

#include <cstring>

namespace cv_common {

Error os_error(int error_number)
{
    return Error(std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")");
}

std::string exception_text(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const boost::asio::multiple_exceptions& failures) {
        // When several exceptions are gathered together, only the first one's text is reported,
        // found by recursing on it.
        return exception_text(failures.first_exception());
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace cv_common
