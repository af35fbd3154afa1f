// The repository's construction, lookups, history and handlers; opening is in
// repository_open.cpp, the changes in repository_ops.cpp.
#include "key/repository.h"

#include <boost/make_shared.hpp>

#include "key/file_changes.h"
#include "key/file_ops.h"
#include "key/index_file.h"
#include "key/key_conflicts.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

const std::string Repository::KEY_NUMBER = "key_number";
const std::string Repository::KEY_PRODUCT_NAME = "key_product_name";
const std::string Repository::KEY_COOKIE = "key_update_cookie";
const std::string Repository::KEY_KA_URL = "key_server_url";
const std::string Repository::KEY_INSTANCE_ID = "instance_id";
const std::string Repository::KEY_MANAGED_BY = "managed_by";
const std::string Repository::DEFAULT_KEY_SERVER_URL = "https://keys.tarnel.example/xmlrpc";

namespace {

std::string notFound(const char* what, const std::string& value) {
    // `what` brings its own trailing space: "Cannot find a key with ID " with the value 7 ends in
    // ID "7".
    return std::string(what) + "\"" + value + "\"";
}

}  // namespace

void requireUsableKeyId(const Key& key) {
    // A leading dot would clash with the names changes stage their files under.
    if (!isPlainFileName(key.getId()) || key.getId()[0] == '.')
        throw ExKeyNotValid("Key id is not usable as a file name: \"" + key.getId() + "\"");
}

// The index starts as an empty struct, so lookups work before anything is opened; getHistorySize,
// for one, gives 0.
Repository::Repository() : registry(IndexValue::makeStruct()) { init(); }

Repository::Repository(const std::string& path, bool write)
    : path(path), registry(IndexValue::makeStruct()) {
    init();
    open(write);
}

Repository::Repository(const std::string& path, bool write, Repository& previous)
    : path(path), registry(IndexValue::makeStruct()) {
    init();
    // Documents are taken over even when the index is not known, since each is checked against its
    // file before its key is used again.
    documents_ = std::move(previous.documents_);
    // The index and its text move together, because indexKnown_ promises that one is the value of
    // the other.
    if (previous.indexKnown_) {
        registry = std::move(previous.registry);
        indexText_ = std::move(previous.indexText_);
        indexKnown_ = true;
    }
    // This also puts a fresh struct in place of the moved registry. It runs before open, so
    // `previous` stays empty even when open throws.
    previous.close();
    open(write);
}

Repository::~Repository() = default;

void Repository::init() {
    // The handler is given the address of handlerErrors. The list is declared after that member,
    // so it is destroyed first.
    boost::shared_ptr<Handlers> programs = boost::make_shared<Handlers>("", &handlerErrors);
    handlers.push_back(programs);
    programs->setRepository(this);
}

std::string Repository::getProductName() const { return "tarnel-unix"; }

const Directory& Repository::root() const {
    if (!dir_.isOpen()) {
        dir_ = Directory::open(path);
        // The cached "instances" directory was reached through the earlier root, so it is dropped
        // here and instancesDir opens it again when needed.
        instances_ = Directory();
    }
    return dir_;
}

Directory Repository::lockDirectory() const {
    try {
        // root() is called inside the try block too, so a "Cannot open" from the repository
        // directory itself is also reported as a lock file that cannot be created.
        return root().sub("lock");
    } catch (const FilesystemError& e) {
        // The lock file cannot be created there: said of the lock file, as always.
        if (e.getOperation() != "Cannot open") throw;
        throw FilesystemError("Cannot create", (fs::path(path) / "lock" / "repository").string(),
                              e.getErrorNumber());
    }
}

// Replaces a directory that is already open, where root() would keep it, so a directory newly put
// at this path is picked up.
void Repository::reopen() {
    dir_ = Directory::open(path);
    instances_ = Directory();
}

const Directory& Repository::instancesDir() const {
    if (!instances_.isOpen()) instances_ = root().sub("instances");
    return instances_;
}

void Repository::close() {
    clearView();
    documents_.clear();
}

void Repository::clearView() {
    registry = IndexValue::makeStruct();
    // indexText_ may keep its old text, which counts only while this flag is set. The flag has to
    // fall whenever registry is replaced by something other than that text's value.
    indexKnown_ = false;
    keys.clear();
}

void Repository::setPath(const std::string& newPath) {
    path = newPath;
    for (const auto& handler : handlers) handler->setRepository(this);
}

fs::path Repository::get_subpath(const fs::path& relative) const {
    return fs::path(path) / relative;
}

KeyPtr Repository::getKeyById(const std::string& id) const { return keys[get_key_by_id(id)]; }

// Searches in stored order, so of two ids that differ only in dots the earlier key wins. A miss
// throws, which lets getKeyById use the result as a position unchecked.
std::size_t Repository::get_key_by_id(const std::string& id) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (idMatches(*keys[i], id)) return i;
    }
    throw ExKeyNotFound(notFound("Cannot find a key with ID ", id));
}

// Keys that allow multiple instances are passed over, so a product that has only such keys is
// reported as not found.
KeyPtr Repository::getKeyByProduct(const std::string& product) const {
    for (const KeyPtr& key : keys) {
        if (key->getProduct() == product && !key->getMultiple()) return key;
    }
    throw ExKeyNotFound(notFound("Cannot find a key for product ", product));
}

// An empty `instanceId` matches the first multiple-instance key that has no instance yet.
KeyPtr Repository::getKeyByInstance(const std::string& instanceId) const {
    for (const KeyPtr& key : keys) {
        if (key->getMultiple() && key->getInstanceId() == instanceId) return key;
    }
    throw ExKeyNotFound(notFound("Cannot find a key for instance ", instanceId));
}

KeyPtr Repository::getStubByProduct(const std::string& product, const std::string&) const {
    for (const KeyPtr& key : keys) {
        if (key->getProduct() == product && key->getMultiple() && key->getInstanceId().empty())
            return key;
    }
    throw ExKeyNotFound(notFound("Cannot find a key without an instance for product ", product));
}

// The iterators point into the keys vector, so a change or a new opening of the repository can
// invalidate them.
std::pair<Repository::key_iterator, Repository::key_iterator> Repository::getAllKeys() const {
    return {key_iterator(keys.begin()), key_iterator(keys.end())};
}

std::string Repository::getNewInstance(const std::string& product) const {
    for (const auto& handler : handlers) {
        const std::string instance = handler->getNewInstance(product);
        // The first handler with an answer decides, in list order, and the later ones are not
        // asked.
        if (!instance.empty()) return instance;
    }
    return std::string();
}

// An exact instance match from any handler beats a version listed under the empty instance. If the
// first handler has 1.0 under "" and the second has 2.0 under "a", asking for "a" gives 2.0 and
// asking for "b" gives 1.0. The result is empty when neither kind is found.
std::string Repository::getProductVersion(const std::string& product,
                                          const std::string& instanceId) const {
    std::string fallback;
    bool haveFallback = false;
    for (const auto& handler : handlers) {
        const auto instances = handler->getInstances();
        const auto exact = instances.find(instanceId);
        if (exact != instances.end()) {
            const auto version = exact->second.find(product);
            if (version != exact->second.end()) return version->second;
        }
        // Only the search for a fallback is skipped; the exact match is still tried with every
        // remaining handler. The earliest fallback is kept.
        if (haveFallback) continue;
        const auto shared = instances.find("");
        if (shared != instances.end()) {
            const auto version = shared->second.find(product);
            if (version != shared->second.end()) {
                fallback = version->second;
                haveFallback = true;
            }
        }
    }
    return fallback;
}

XmlRpcValue Repository::getRegistry() const { return xmlrpc_util::toXmlRpc(registry); }

DateTime Repository::getActiveKeyUpdateTime(const std::string& id) const {
    const IndexValue* active = registry.find("active");
    const IndexValue* entry = active && active->isStruct() ? active->find(id) : nullptr;
    const IndexValue* time = entry && entry->isStruct() ? entry->find("update_time") : nullptr;
    // A missing struct, entry or time at any level reads as never due, not as an error.
    if (!time) return TIME_NEVER;
    return time->getTime();
}

std::size_t Repository::getHistorySize() const {
    const IndexValue* history = registry.find("history");
    return history ? history->arraySize() : 0;
}

XmlRpcValue Repository::get_history_item(std::size_t index) const {
    return xmlrpc_util::toXmlRpc(historyItem(index));
}

// The reference leads into registry and is valid only until the index is changed or cleared. Valid
// positions run from 0 to size - 1, so position 2 of 2 items throws.
const IndexValue& Repository::historyItem(std::size_t index) const {
    const std::vector<IndexValue>& items = registry.get("history").items();
    if (index >= items.size())
        throw std::out_of_range("No history item " + std::to_string(index) + " of " +
                                std::to_string(items.size()));
    return items[index];
}

std::string Repository::getHistoryItemInstanceID(std::size_t index) const {
    return stringMember(historyItem(index), KEY_INSTANCE_ID);
}

std::string Repository::getHistoryItemManagedBy(std::size_t index) const {
    return stringMember(historyItem(index), KEY_MANAGED_BY);
}

std::string Repository::getHistoryItemKaUrl(std::size_t index) const {
    return stringMember(historyItem(index), KEY_KA_URL, DEFAULT_KEY_SERVER_URL);
}

std::string Repository::getHistoryItemData(std::size_t index) const {
    const std::string backup = stringMember(historyItem(index), "filename");
    // The name comes from the index, so anything but a plain file name is turned down before it is
    // looked up in "backup". Items without a backup return here without taking the lock.
    if (backup.empty() || !isPlainFileName(backup)) return std::string();
    // The shared lock keeps a change from removing the backup during the read. It is taken outside
    // the try block, so a failure to lock reaches the caller, while a failed read gives an empty
    // text.
    RepositoryLock lock(lockDirectory(), RepositoryLock::Shared);
    try {
        return root().sub("backup").read(backup, kMaxKeyDocumentSize);
    } catch (const FilesystemError&) {
        return std::string();
    }
}

}  // namespace key
}  // namespace velmora
