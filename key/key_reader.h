// Reading a key document of any known format: the format is recognised, the reader chosen, and
// where reading stopped is recorded for the tools' messages.
#pragma once

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <list>
#include <string>

#include "key/key.h"
#include "key/key_format_handler.h"
#include "key/property_failure.h"

namespace velmora {
namespace key {

// The largest key document read: real keys are a few kilobytes, and an upload must not make
// every later reader of the repository slow.
constexpr std::size_t kMaxKeyDocumentSize = 1048576;

// The text of a key document from an open descriptor, read no further than one byte past the
// size limit: ExKeyNotValid "Key document is too large: N bytes (limit 1048576)" beyond it
// ("more than 1048576 bytes" where the size is not known beforehand, as for a pipe).
std::string readKeyDocument(int fd);
// The same for a regular file whose status the caller has (from fstat on `fd`).
std::string readKeyDocument(int fd, const struct stat& status);
// The same for a file; FilesystemError "Cannot open file" with the reason when it cannot be
// opened.
std::string readKeyDocumentFile(const std::string& path);

// Reads key documents of every known format: the XML key format first, then the additional
// key format. The first format that recognises a text reads it, even if that reading fails.
class KeyReader {
  public:
    KeyReader();

    // ExKeyNotValid "Unknown key format" when no format recognises the text; ExKeyNotValid for
    // a text over the size limit, and for a key whose index texts could not be stored.
    KeyPtr fromString(const std::string& text, const std::string& name) const;
    // Reads the whole file; the key's name is the path's last component.
    KeyPtr fromFile(const boost::filesystem::path& path) const;
    KeyPtr fromFile(const std::string& path) const;

  private:
    std::list<KeyFormatHandlerPtr> handlers_;
};

// A reader's error as an operator reads it: the XML parser's "Parser error in memory:N: WORDS"
// (the documents are parsed from memory, after the file named beside the message was read) as
// "malformed XML at line N: WORDS", on one line; anything else as it stands.
std::string readerErrorText(const std::string& what);

// Why the last failed reading of this thread failed, with `what` its exception's message, as
// it may be kept, shown and logged: where the reading stopped at the update ticket, whose value
// the reader's words may repeat, "NAME: not a valid value (not shown: it is the update
// ticket)"; else `what`.
std::string readingFailureText(const std::string& what);

}  // namespace key
}  // namespace velmora
