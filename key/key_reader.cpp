#include "key/key_reader.h"

#include "key/additional_key.h"
#include "key/file_ops.h"
#include "key/qs_key.h"

namespace velmora {
namespace key {

KeyFormatHandler::~KeyFormatHandler() = default;

KeyReader::KeyReader() {
    handlers_.push_back(KeyFormatHandlerPtr(new AdditionalKeyReader));
    handlers_.push_front(KeyFormatHandlerPtr(new QSKeyReader));
}

KeyPtr KeyReader::fromString(const std::string& text, const std::string& name) const {
    for (const KeyFormatHandlerPtr& handler : handlers_) {
        if (handler->testFormat(text)) return handler->fromString(text, name);
    }
    throw ExKeyNotValid("Unknown key format");
}

KeyPtr KeyReader::fromFile(const boost::filesystem::path& path) const {
    return fromString(readFile(path.string()), path.filename().string());
}

KeyPtr KeyReader::fromFile(const std::string& path) const {
    return fromFile(boost::filesystem::path(path));
}

}  // namespace key
}  // namespace velmora
