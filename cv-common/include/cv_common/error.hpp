#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace cv_common {

// An error is a message plus an optional chain of causes. Wrapping an error in
// context gives a new outer message whose cause is the wrapped error; HTTP
// answers show only the outer message, the startup report prints the chain.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause)))
    {
    }

    const std::string& message() const { return message_; }
    // A machine-readable kind for the caller to act on, such as
    // "context_length_exceeded"; empty for most errors.
    const std::string& code() const { return code_; }
    Error with_code(std::string code) &&
    {
        code_ = std::move(code);
        return std::move(*this);
    }
    const Error* cause() const { return cause_.get(); }

    // A new error with `message` on the outside and this one as its cause.
    Error context(std::string message) const& { return Error(std::move(message), *this); }

private:
    std::string message_;
    std::string code_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The error of a failed system call: "{description} (os error {errno})".
Error os_error(int error_number);

// What a caught exception says: its `what()`, that of the first one when
// several were thrown together (boost::asio::multiple_exceptions), or
// "unknown failure".
std::string exception_text(std::exception_ptr failure);

}  // namespace cv_common
