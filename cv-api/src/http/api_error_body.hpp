#pragma once

#include <string>
#include <string_view>

namespace cv_api {

// The body of every enveloped API failure:
// {"error":{"message":...,"type":...,"code":...}}
struct ApiError {
    std::string message;
    std::string type;
    std::string code;
};

struct ApiErrorBody {
    ApiError error;

    static ApiErrorBody make(std::string message, std::string_view type, std::string_view code)
    {
        return {ApiError{std::move(message), std::string(type), std::string(code)}};
    }

    // Compact JSON, keys in the order message, type, code.
    std::string to_json() const;
};

}  // namespace cv_api
