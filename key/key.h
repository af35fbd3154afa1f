// The key model: a read key's fields and typed properties, and the names of its secret property.
#pragma once

#include <boost/iterator/iterator_adaptor.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "key/dates.h"
#include "key/errors.h"
#include "key/key_property.h"

class XmlRpcValue;

namespace velmora {
namespace key {

extern const char* const core_namespace_uri;  // "qvkey:core"

// The property that holds a key's update ticket, a secret: "update-ticket" in the XML format,
// "update_password" in the additional format.
extern const char* const kUpdateTicketProperty;
extern const char* const kUpdatePasswordProperty;
// True for either name: tools show such a property's value only when asked.
bool isUpdateTicketProperty(const std::string& name);

namespace details {
// When set (at start-up, before any key is read), the XML reader accepts a document without a
// known format attribute. False by default; the service never sets it.
extern bool ignore_errors;
}  // namespace details

// A read key: named fields and typed properties. Filled once by its reader, read-only afterwards.
class Key {
  public:
    class ExNoProperty : public std::runtime_error {
      public:
        ExNoProperty(const std::string& ns, const std::string& name);
    };
    class ExMultiplePropertes : public std::runtime_error {
      public:
        ExMultiplePropertes(const std::string& ns, const std::string& name);
    };

    // A forward iterator over constant properties of one of the container's views.
    template <typename I>
    class prop_iterator : public boost::iterator_adaptor<prop_iterator<I>, I, const KeyProperty,
                                                         std::forward_iterator_tag> {
      public:
        prop_iterator() = default;
        explicit prop_iterator(I it) : prop_iterator::iterator_adaptor_(it) {}
    };
    using list_iterator = prop_iterator<details::KeyPropertiesListIterator>;
    using map_iterator = prop_iterator<details::KeyPropertiesMapIterator>;

    Key();
    virtual ~Key();

    // number + "." + version, or the two joined directly when idWithoutDot is set.
    std::string getId() const;
    // The digits after the first "." of the number (the whole number without a dot); 0 if none.
    std::uint32_t getKeyNumber() const;

    std::pair<map_iterator, map_iterator> findProperties(const std::string& ns,
                                                         const std::string& name) const;
    const KeyProperty& findProperty(const std::string& ns, const std::string& name) const;
    std::pair<list_iterator, list_iterator> getAllProperties() const;

    const std::string& getProduct() const { return product; }
    const std::string& getNumber() const { return number; }
    const std::string& getVersion() const { return version; }
    const std::string& getUpdateTicket() const { return updateTicket; }
    const std::string& getFileName() const { return fileName; }
    const std::string& getSource() const { return source; }
    const Date& getUpdateDate() const { return updateDate; }
    bool getIdWithoutDot() const { return idWithoutDot; }
    bool getMultiple() const { return multiple; }
    const details::KeyProperties& getProperties() const { return properties; }
    const std::string& getKeyType() const { return keyType; }
    const std::vector<std::string>& getFeatures() const { return features; }
    const std::vector<std::pair<std::int32_t, std::string>>& getDescProperties() const {
        return descProperties;
    }
    const std::vector<std::pair<std::string, std::string>>& getVersions() const { return versions; }
    const std::string& getManagedBy() const { return managedBy; }
    const std::string& getInstanceId() const { return instanceId; }
    bool getTarnelFamily() const { return tarnelFamily; }

    // Set directly by the readers (and instanceId by the repository) before the key is shared.
    std::string product;
    std::string number;
    std::string version;
    std::string updateTicket;
    std::string fileName;
    std::string source;
    Date updateDate;
    bool idWithoutDot = false;
    bool multiple = false;
    details::KeyProperties properties;
    std::string keyType;
    std::vector<std::string> features;
    std::vector<std::pair<std::int32_t, std::string>> descProperties;
    std::vector<std::pair<std::string, std::string>> versions;
    std::string managedBy;
    std::string instanceId;
    bool tarnelFamily = false;
};

using KeyPtr = boost::shared_ptr<Key>;

// The key's core "expiration-date" (both formats give one to a key that expires); not-a-date
// when it has none.
Date expirationDate(const Key& key);

// What the repository keeps for an index entry whose document cannot be read.
class UnknownKey : public Key {
  public:
    // `record` is the entry's struct in the index; a missing "key_product_name" or a member
    // that is not a string raises ExKeyNotValid with the value layer's fault text.
    UnknownKey(const std::string& name, const XmlRpcValue& record);
    // The same from the entry's members, already read.
    UnknownKey(const std::string& name, const std::string& product, const std::string& fileName,
               const std::string& updateTicket);

  private:
    void setId(const std::string& name);
};

}  // namespace key
}  // namespace velmora
