// Every exception of the key library: the leaf of the library, which every layer may include.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora {
namespace key {

// The one way an error number becomes text: the system's message for it.
std::string errorText(int error_number);

// A text that is not a usable key. Malformed XML (the XML layer's ParserError) derives from it.
class ExKeyNotValid : public std::runtime_error {
  public:
    explicit ExKeyNotValid(const std::string& message) : std::runtime_error(message) {}
};

// The index file is empty or cannot be parsed.
class ExOpenRepositoryRegistry : public std::runtime_error {
  public:
    explicit ExOpenRepositoryRegistry(const std::string& message) : std::runtime_error(message) {}
};

// A lookup found no key.
class ExKeyNotFound : public std::runtime_error {
  public:
    explicit ExKeyNotFound(const std::string& message) : std::runtime_error(message) {}
};

// An instance file exists for a key that allows one instance only.
class ExMultiple : public std::runtime_error {
  public:
    explicit ExMultiple(const std::string& message) : std::runtime_error(message) {}
};

// A key that would take the place of more than the one key it was meant to replace.
class ExReplaceRefused : public std::runtime_error {
  public:
    ExReplaceRefused(const std::string& message, std::string otherId)
        : std::runtime_error(message), other(std::move(otherId)) {}
    std::string other;  // the id of a further key it would replace
};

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
