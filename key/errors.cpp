// The messages of the library's exceptions, each built where the error is known.
#include "key/errors.h"

#include <cstring>
#include <sstream>

namespace velmora {
namespace key {

std::string errorText(int error_number) { return std::strerror(error_number); }

system_error::system_error(const char* operation, int error_number)
    : std::runtime_error(createMessage(operation, error_number)), errorNumber_(error_number) {}

std::string system_error::createMessage(const char* operation, int error_number) {
    std::ostringstream out;
    // A null operation text leaves the stream failed, and the message empty.
    out << operation << ": " << errorText(error_number);
    return out ? out.str() : std::string();
}

FilesystemError::FilesystemError(const std::string& operation, const std::string& path,
                                 int error_number)
    : std::runtime_error(makeMessage(operation, path, error_number)),
      operation_(operation),
      path_(path),
      errorNumber_(error_number) {}

std::string FilesystemError::makeMessage(const std::string& operation, const std::string& path,
                                         int error_number) {
    std::string message = operation;
    if (!path.empty()) message += ": " + path;
    if (error_number != 0) message += ": " + errorText(error_number);
    return message;
}

}  // namespace key
}  // namespace velmora
