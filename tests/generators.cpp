#include "tests/generators.h"

#include <XmlRpcCpp.h>

#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace testing {

std::string generatedIndex(int active) {
    XmlRpcValue entries = XmlRpcValue::makeStruct();
    for (int i = 0; i < active; ++i) {
        XmlRpcValue entry = XmlRpcValue::makeStruct();
        entry.structSetValue("filename", XmlRpcValue::makeString("keyXX" + std::to_string(i)));
        entry.structSetValue("key_product_name", XmlRpcValue::makeString("tarnel-unix"));
        entry.structSetValue("key_update_cookie", XmlRpcValue::makeString("cookie"));
        entry.structSetValue("update_time", XmlRpcValue::makeString("never"));
        entries.structSetValue("QV" + std::to_string(100000 + i) + ".0001", entry);
    }
    XmlRpcValue index = XmlRpcValue::makeStruct();
    index.structSetValue("active", entries);
    index.structSetValue("history", XmlRpcValue::makeStruct());
    return xmlrpc_util::Serialize(index);
}

}  // namespace testing
}  // namespace velmora
