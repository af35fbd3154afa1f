// Each format's reader tried in turn (the XML format first, then the legacy one), and the
// property where reading stopped, kept for the tools' messages.
#include "key/key_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key/additional_key.h"
#include "key/errors.h"
#include "key/file_ops.h"
#include "key/qs_key.h"
#include "key/storable_text.h"

namespace velmora {
namespace key {

// Turns a key document from a descriptor, a file or a string into a key. The descriptor and file
// functions end in one bounded read, and the text then goes to fromString, which asks the handlers
// in list order; QSKeyReader is pushed to the front, so it is asked before AdditionalKeyReader.
// The first handler to recognise the text builds the key, which must pass requireStorableKey
// before it is returned. The two error text functions reword a caught message, and
// readingFailureText relies on the recorded property, so it must run before the next reading
// clears it.
KeyReader::KeyReader() {
    handlers_.push_back(KeyFormatHandlerPtr(new AdditionalKeyReader));
    handlers_.push_front(KeyFormatHandlerPtr(new QSKeyReader));
}

namespace {

[[noreturn]] void tooLarge(const std::string& size) {
    throw ExKeyNotValid("Key document is too large: " + size + " bytes (limit " +
                        std::to_string(kMaxKeyDocumentSize) + ")");
}

}  // namespace

namespace {

// The document from `fd`, `expected` bytes by fstat (0 where it is not known), refused past the
// size limit.
std::string readKeyDocumentText(int fd, std::size_t expected) {
    int error = 0;
    std::string text = readDescriptor(fd, kMaxKeyDocumentSize, &error, expected);
    if (error != 0) throw FilesystemError("Cannot read key document", "", error);
    // A result longer than the limit shows there was more to read, though not how much, hence
    // "more than" in place of a size.
    if (text.size() > kMaxKeyDocumentSize)
        tooLarge("more than " + std::to_string(kMaxKeyDocumentSize));
    return text;
}

}  // namespace

std::string readKeyDocument(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return readKeyDocument(fd, st);
    return readKeyDocumentText(fd, 0);
}

std::string readKeyDocument(int fd, const struct stat& status) {
    // The cast turns a negative size into a huge one, which is refused as well. The file can still
    // grow after fstat, so the text's length is checked again after the read.
    if (static_cast<unsigned long long>(status.st_size) > kMaxKeyDocumentSize)
        tooLarge(std::to_string(status.st_size));
    return readKeyDocumentText(fd, static_cast<std::size_t>(status.st_size));
}

std::string readKeyDocumentFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FilesystemError("Cannot open file", path, 0);
    const FdCloser file{fd};
    return readKeyDocument(fd);
}

KeyPtr KeyReader::fromString(const std::string& text, const std::string& name) const {
    // Without this reset, a failure left by an earlier reading could be blamed for this one.
    details::setPropertyFailure(std::string(), std::string());
    if (text.size() > kMaxKeyDocumentSize) tooLarge(std::to_string(text.size()));
    for (const KeyFormatHandlerPtr& handler : handlers_) {
        if (handler->testFormat(text)) {
            // An exception here leaves the loop, so a recognised but broken document is not
            // offered to the next handler.
            KeyPtr key = handler->fromString(text, name);
            requireStorableKey(*key);
            return key;
        }
    }
    throw ExKeyNotValid("Unknown key format");
}

KeyPtr KeyReader::fromFile(const boost::filesystem::path& path) const {
    return fromString(readKeyDocumentFile(path.string()), path.filename().string());
}

KeyPtr KeyReader::fromFile(const std::string& path) const {
    return fromFile(boost::filesystem::path(path));
}

std::string readerErrorText(const std::string& what) {
    const std::string prefix = "Parser error in memory:";
    if (what.compare(0, prefix.size(), prefix) != 0) return what;
    const std::string rest = what.substr(prefix.size());
    // For "Parser error in memory:1: Premature end\n" the rest is "1: Premature end\n", the colon
    // is at 1 and the words start at 3.
    const std::string::size_type colon = rest.find(": ");
    if (colon == std::string::npos) return what;
    std::string words = rest.substr(colon + 2);
    while (!words.empty() && words.back() == '\n') words.pop_back();
    return "malformed XML at line " + rest.substr(0, colon) + ": " + words;
}

std::string readingFailureText(const std::string& what) {
    const PropertyFailure& failure = lastPropertyFailure();
    if (!isUpdateTicketProperty(failure.name)) return what;
    return failure.name + ": not a valid value (not shown: it is the update ticket)";
}

}  // namespace key
}  // namespace velmora
