#include "cv_common/error.hpp"

#include <cstring>

namespace cv_common {

Error os_error(int error_number)
{
    return Error(std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")");
}

}  // namespace cv_common
