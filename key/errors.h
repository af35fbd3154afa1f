#pragma once

#include <stdexcept>
#include <string>

namespace velmora {
namespace key {

// A failed system call: the operation text, ": " and the system's text for the error number.
class system_error : public std::runtime_error {
  public:
    system_error(const char* operation, int error_number);

    static std::string createMessage(const char* operation, int error_number);

    int getErrorNumber() const { return errorNumber_; }

  private:
    int errorNumber_;
};

// A failed file operation. The error number is 0 when no system error is attached.
class FilesystemError : public std::runtime_error {
  public:
    FilesystemError(const std::string& operation, const std::string& path, int error_number);

    static std::string makeMessage(const std::string& operation, const std::string& path,
                                   int error_number);

    const std::string& getOperation() const { return operation_; }
    const std::string& getPath() const { return path_; }
    int getErrorNumber() const { return errorNumber_; }

  private:
    std::string operation_;
    std::string path_;
    int errorNumber_;
};

}  // namespace key
}  // namespace velmora
