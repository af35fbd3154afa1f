#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <string>

#include "key/key.h"

namespace velmora {
namespace key {

// Reader of one key document format.
class KeyFormatHandler {
  public:
    virtual ~KeyFormatHandler();
    // True when the text looks like this format.
    virtual bool testFormat(const std::string& text) const = 0;
    virtual KeyPtr fromString(const std::string& text, const std::string& name) const = 0;
};

using KeyFormatHandlerPtr = boost::shared_ptr<KeyFormatHandler>;

// Reads key documents of every known format: the XML key format first, then the additional
// key format. The first format that recognises a text reads it, even if that reading fails.
class KeyReader {
  public:
    KeyReader();

    // ExKeyNotValid "Unknown key format" when no format recognises the text.
    KeyPtr fromString(const std::string& text, const std::string& name) const;
    // Reads the whole file; the key's name is the path's last component.
    KeyPtr fromFile(const boost::filesystem::path& path) const;
    KeyPtr fromFile(const std::string& path) const;

  private:
    std::list<KeyFormatHandlerPtr> handlers_;
};

}  // namespace key
}  // namespace velmora
