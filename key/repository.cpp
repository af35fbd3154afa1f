#include "key/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <unordered_set>

#include "key/errors.h"
#include "key/file_ops.h"
#include "key/key_server.h"
#include "key/random.h"
#include "key/storable_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

const std::string Repository::KEY_NUMBER = "key_number";
const std::string Repository::KEY_PRODUCT_NAME = "key_product_name";
const std::string Repository::KEY_COOKIE = "key_update_cookie";
const std::string Repository::KEY_KA_URL = "key_server_url";
const std::string Repository::KEY_INSTANCE_ID = "instance_id";
const std::string Repository::KEY_MANAGED_BY = "managed_by";
const std::string Repository::DEFAULT_KEY_SERVER_URL = "https://keys.tarnel.example/xmlrpc";

namespace {

const char* const kInfoHeader = "qv-key-repository-1.0\n";
const unsigned kSecondsPerDay = 86400;
const std::size_t kHistoryKept = 100;

// A reading pass that would have to change the index or the directory.
class ExRepositoryRequiresWrite : public std::runtime_error {
  public:
    ExRepositoryRequiresWrite()
        : std::runtime_error("Repository requires writing, but opened in read-only mode") {}
};

void requireWrite(bool write) {
    if (!write) throw ExRepositoryRequiresWrite();
}

std::string withoutDots(const std::string& id) {
    std::string result;
    result.reserve(id.size());
    for (const char c : id) {
        if (c != '.') result.push_back(c);
    }
    return result;
}

bool idMatches(const Key& key, const std::string& id) {
    return withoutDots(key.getId()) == withoutDots(id);
}

const char* const kFamilies[][2] = {
    {"tarnel-win", "tarnel-unified"},
    {"tarnel-unix", "tarnel-unified"},
    {"vexa-unix", "vexa-unified"},
    {"vexa-win", "vexa-unified"},
    {"ferrow-mobile-win", "ferrow-mobile-unified"},
    {"ferrow-mobile-unix", "ferrow-mobile-unified"},
};

bool isFamilyPair(const std::string& a, const std::string& b) {
    for (const auto& pair : kFamilies) {
        if ((a == pair[0] && b == pair[1]) || (a == pair[1] && b == pair[0])) return true;
    }
    return false;
}

// True when the two keys cannot both be in a repository.
bool isKeyConflicts(const Key& existing, const Key& other, bool byFileName) {
    if (byFileName && existing.getFileName() == other.getFileName()) return true;
    if (existing.getProduct() == other.getProduct()) {
        if (!other.getMultiple()) return true;
        if (existing.getNumber() == other.getNumber()) return true;
        return !existing.getInstanceId().empty() &&
               existing.getInstanceId() == other.getInstanceId();
    }
    return isFamilyPair(existing.getProduct(), other.getProduct());
}

// Answers the reconciliation's questions about the keys registered so far without a scan per
// index entry.
class KeyIndex {
  public:
    void add(const Key& key) {
        ids_.insert(withoutDots(key.getId()));
        fileNames_.insert(key.getFileName());
        byProduct_[key.getProduct()].push_back(&key);
    }
    bool hasId(const std::string& id) const { return ids_.count(withoutDots(id)) != 0; }
    bool conflictsWith(const Key& other) const {
        if (fileNames_.count(other.getFileName())) return true;
        const auto same = byProduct_.find(other.getProduct());
        if (same != byProduct_.end()) {
            for (const Key* existing : same->second) {
                if (isKeyConflicts(*existing, other, true)) return true;
            }
        }
        for (const auto& pair : kFamilies) {
            for (int side = 0; side < 2; ++side) {
                if (other.getProduct() == pair[side] && byProduct_.count(pair[1 - side]))
                    return true;
            }
        }
        return false;
    }

  private:
    std::unordered_set<std::string> ids_;
    std::unordered_set<std::string> fileNames_;
    std::unordered_map<std::string, std::vector<const Key*>> byProduct_;
};

// Equality of two XML-RPC values as the index compares them: integer, boolean and string by
// value, double numerically, dateTime by its text, base64 by its bytes; nothing else is equal.
bool sameValue(const XmlRpcValue& a, const XmlRpcValue& b) {
    if (a.getType() != b.getType()) return false;
    switch (a.getType()) {
        case XMLRPC_TYPE_INT:
            return a.getInt() == b.getInt();
        case XMLRPC_TYPE_BOOL:
            return a.getBool() == b.getBool();
        case XMLRPC_TYPE_STRING:
            return a.getString() == b.getString();
        case XMLRPC_TYPE_DOUBLE:
            return a.getDouble() == b.getDouble();
        case XMLRPC_TYPE_DATETIME:
            return a.getRawDateTime() == b.getRawDateTime();
        case XMLRPC_TYPE_BASE64:
            return xmlrpc_util::getBase64(a) == xmlrpc_util::getBase64(b);
        default:
            return false;
    }
}

// Sets one member only where it differs; a read-only pass that would change it needs writing.
void xmlrpc_struct_set_w_check(XmlRpcValue& record, const std::string& name,
                               const XmlRpcValue& value, bool write) {
    if (record.structHasKey(name) && sameValue(record.structGetValue(name), value)) return;
    requireWrite(write);
    record.structSetValue(name, value);
}

XmlRpcValue parseRegistry(const fs::path& file, const std::string& text) {
    if (text.empty()) throw ExOpenRepositoryRegistry("Empty repository file: " + file.string());
    try {
        return xmlrpc_util::Parse(text);
    } catch (const XmlRpcFault& fault) {
        throw ExOpenRepositoryRegistry("Cannot parse repository file: \"" + file.string() +
                                       "\".\nXMLRPC error: " + fault.getFaultString());
    }
}

// A string member of a struct, or `fallback` when it is absent or not a string.
std::string stringMember(const XmlRpcValue& record, const std::string& name,
                         const std::string& fallback = std::string()) {
    if (!record.structHasKey(name)) return fallback;
    const XmlRpcValue value = record.structGetValue(name);
    return value.getType() == XMLRPC_TYPE_STRING ? value.getString() : fallback;
}

// A copy of a struct without the members whose names `drop` accepts.
template <typename Drop>
XmlRpcValue structWithout(const XmlRpcValue& record, Drop drop) {
    XmlRpcValue copy = XmlRpcValue::makeStruct();
    const std::size_t size = record.structSize();
    for (std::size_t i = 0; i < size; ++i) {
        std::string name;
        XmlRpcValue value;
        record.structGetKeyAndValue(static_cast<int>(i), name, value);
        if (!drop(name)) copy.structSetValue(name, value);
    }
    return copy;
}

// The time a key with this update date is next due: the date at a random second of its day.
DateTime dueTimeOn(const Date& date) {
    if (date.is_pos_infinity()) return TIME_NEVER;
    if (date.is_neg_infinity()) return TIME_INSTANT;
    if (date.is_special()) return DateTime(date);
    return ptime(date, seconds(random::make_random(kSecondsPerDay)));
}

DateTime startOf(const Date& date) {
    if (date.is_pos_infinity()) return TIME_NEVER;
    if (date.is_neg_infinity()) return TIME_INSTANT;
    return DateTime(date);
}

// "2031-05-07 13:05:09", or "never" / "instant".
std::string handlerTimeText(const DateTime& time) {
    const XmlRpcValue value = xmlrpc_util::xmlrpc_from_time(time);
    if (value.getType() == XMLRPC_TYPE_STRING) return value.getString();
    const std::string raw = value.getRawDateTime();
    return raw.substr(0, 4) + "-" + raw.substr(4, 2) + "-" + raw.substr(6, 2) + " " +
           raw.substr(9, 2) + ":" + raw.substr(12, 2) + ":" + raw.substr(15, 2);
}

// The largest index read: a repository of 100,000 keys writes about 40 MB.
constexpr std::size_t kMaxIndexSize = 64u * 1024 * 1024;

bool isDirectoryEntry(const Directory& dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The text of the index, refused unread when it is larger than any repository makes it.
std::string readIndex(const Directory& dir, const std::string& name) {
    const int fd = dir.openFile(name, O_RDONLY);
    struct stat st;
    const bool tooLarge =
        ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) > kMaxIndexSize;
    ::close(fd);
    if (tooLarge)
        throw ExOpenRepositoryRegistry("Cannot parse repository file: \"" + (dir / name).string() +
                                       "\".\nXMLRPC error: the file is larger than " +
                                       std::to_string(kMaxIndexSize) + " bytes");
    return dir.read(name);
}

std::string notFound(const char* what, const std::string& value) {
    return std::string(what) + "\"" + value + "\"";
}

}  // namespace

// What a change did to the files, so that a failed change can be undone, and the clean-up
// removals that wait until the change is written. Files are named by their directory and
// their name in it.
class Repository::FileChanges {
  public:
    void created(const Directory& dir, const std::string& name) {
        cancelRemoval(dir, name);
        undo_.push_back(
            {Undo::Remove, dir, name, Directory(), std::string(), false, std::string()});
    }
    // Before `name` is replaced or removed: its content, or its absence, comes back.
    void changing(const Directory& dir, const std::string& name) {
        cancelRemoval(dir, name);
        Undo step{Undo::Restore,    dir,          name, Directory(), std::string(),
                  dir.exists(name), std::string()};
        if (step.existed) {
            try {
                step.content = dir.read(name);
            } catch (const std::exception&) {
                return;  // nothing that could be restored
            }
        }
        undo_.push_back(step);
    }
    void moved(const Directory& fromDir, const std::string& from, const Directory& toDir,
               const std::string& to) {
        undo_.push_back({Undo::RenameBack, toDir, to, fromDir, from, true, std::string()});
    }
    void removeAfterCommit(const Directory& dir, const std::string& name) {
        removals_.push_back({dir, name});
    }

    void commit() {
        for (const auto& removal : removals_) removal.first.remove(removal.second);
        removals_.clear();
        undo_.clear();
    }
    void rollback() {
        for (auto step = undo_.rbegin(); step != undo_.rend(); ++step) {
            try {
                switch (step->kind) {
                    case Undo::Remove:
                        step->dir.remove(step->name);
                        break;
                    case Undo::RenameBack:
                        step->dir.rename(step->name, step->otherDir, step->otherName);
                        break;
                    case Undo::Restore:
                        if (step->existed) {
                            step->dir.replace(step->name, step->content, "restore");
                        } else {
                            step->dir.remove(step->name);
                        }
                        break;
                }
            } catch (const std::exception&) {
                // Undo what can be undone.
            }
        }
        undo_.clear();
        removals_.clear();
    }

  private:
    struct Undo {
        enum Kind { Remove, RenameBack, Restore } kind;
        Directory dir;
        std::string name;
        Directory otherDir;
        std::string otherName;
        bool existed;
        std::string content;
    };
    void cancelRemoval(const Directory& dir, const std::string& name) {
        removals_.erase(std::remove_if(removals_.begin(), removals_.end(),
                                       [&](const std::pair<Directory, std::string>& removal) {
                                           return removal.first.path() == dir.path() &&
                                                  removal.second == name;
                                       }),
                        removals_.end());
    }

    std::vector<Undo> undo_;
    std::vector<std::pair<Directory, std::string>> removals_;
};

void requireUsableKeyId(const Key& key) {
    if (!isPlainFileName(key.getId()))
        throw ExKeyNotValid("Key id is not usable as a file name: \"" + key.getId() + "\"");
}

// Makes a change's file steps recorded for the length of the change.
class Repository::ChangeScope {
  public:
    ChangeScope(Repository* repository, FileChanges* changes) : repository_(repository) {
        repository_->changes_ = changes;
    }
    ~ChangeScope() { repository_->changes_ = nullptr; }

  private:
    Repository* repository_;
};

RepositoryLock::RepositoryLock(const Repository& repository, LockType type)
    : RepositoryLock(repository.root().sub("lock"), type) {}

KAAccessLock::KAAccessLock(const Repository& repository)
    : KAAccessLock(repository.root().sub("lock")) {}

Repository::Repository() : registry(XmlRpcValue::makeStruct()) { init(); }

Repository::Repository(const std::string& path, bool write)
    : path(path), registry(XmlRpcValue::makeStruct()) {
    init();
    open(write);
}

Repository::~Repository() = default;

void Repository::init() {
    boost::shared_ptr<Handlers> programs = boost::make_shared<Handlers>("", &handlerErrors);
    handlers.push_back(programs);
    programs->setRepository(this);
}

std::string Repository::getProductName() const { return "tarnel-unix"; }

const Directory& Repository::root() const {
    if (!dir_.isOpen()) dir_ = Directory::open(path);
    return dir_;
}

void Repository::reopen() { dir_ = Directory::open(path); }

void Repository::read_info() {
    reopen();
    const std::string info = root().read("info");
    if (info.compare(0, std::char_traits<char>::length(kInfoHeader), kInfoHeader) != 0)
        throw std::runtime_error("Invalid repository: improper info");
}

// The index that the shared pass of an opening parsed, for the exclusive pass that may follow:
// another process can change the repository between the two locks, so it is taken over only
// when the file still holds the same text.
class Repository::PassCache {
  public:
    explicit PassCache(Repository* repository) : repository_(repository) {
        repository_->passCache_ = this;
    }
    ~PassCache() { repository_->passCache_ = nullptr; }

    bool reuse = false;
    bool haveIndex = false;
    std::string indexText;
    XmlRpcValue index;

  private:
    Repository* repository_;
};

void Repository::open(bool write) {
    reopen();
    if (write) read_info();
    PassCache cache(this);
    try {
        RepositoryLock lock(*this, RepositoryLock::Shared);
        open_unsafe(false);
        return;
    } catch (const ExRepositoryRequiresWrite&) {
        // The index needs repair: the shared lock is gone; wait for the exclusive one.
    }
    cache.reuse = true;
    RepositoryLock lock(*this, RepositoryLock::Exclusive);
    open_unsafe(true);
}

XmlRpcValue Repository::loadRegistry() {
    const fs::path file = get_subpath("registry.xml");
    if (!root().exists("registry.xml")) return XmlRpcValue::makeStruct();
    std::string text = readIndex(root(), "registry.xml");
    if (!passCache_) return parseRegistry(file, text);
    if (passCache_->reuse && passCache_->haveIndex && text == passCache_->indexText)
        return passCache_->index;  // changed by the shared pass only where it adds "history"
    const XmlRpcValue index = parseRegistry(file, text);
    if (!passCache_->reuse) {
        passCache_->haveIndex = true;
        passCache_->indexText = std::move(text);
        passCache_->index = index;
    }
    return index;
}

KeyPtr Repository::readDocument(const Directory& keysDir, const std::string& name) {
    const std::string text = keysDir.readKeyDocument(name);
    const auto known = documents_.find(name);
    if (known != documents_.end()) {
        const KeyPtr key = known->second;
        // A key is parsed from its text and named after its file, so the same text gives the
        // same key; its instance id comes from another file.
        if (key->getSource() == text && instanceIdOf(*key) == key->getInstanceId()) return key;
        documents_.erase(known);
    }
    const KeyPtr key = reader.fromString(text, name);
    requireUsableKeyId(*key);
    key->instanceId = instanceIdOf(*key);
    documents_[name] = key;
    return key;
}

void Repository::forgetDocumentsExcept(const std::unordered_set<std::string>& names) {
    for (auto it = documents_.begin(); it != documents_.end();) {
        if (names.count(it->first) != 0) {
            ++it;
        } else {
            it = documents_.erase(it);
        }
    }
}

void Repository::close() {
    clearView();
    documents_.clear();
}

void Repository::clearView() {
    registry = XmlRpcValue::makeStruct();
    keys.clear();
}

void Repository::setPath(const std::string& newPath) {
    path = newPath;
    for (const auto& handler : handlers) handler->setRepository(this);
}

fs::path Repository::get_subpath(const fs::path& relative) const {
    return fs::path(path) / relative;
}

void Repository::open_unsafe(bool write) {
    clearView();
    registry = loadRegistry();
    if (!registry.structHasKey("history"))
        registry.structSetValue("history", XmlRpcValue::makeArray());
    if (!root().exists("instances")) root().makeDirectory("instances", 02770);
    root().sub("instances");  // refused here, not key by key, when it is a link

    skipped_.clear();
    std::unordered_set<std::string> documents;
    const Directory keysDir = root().sub("keys");
    for (const std::string& name : keysDir.list()) {
        if (!keysDir.isRegular(name)) {
            if (keysDir.exists(name) && !isDirectoryEntry(keysDir, name))
                skipped_.emplace_back(name, "not a regular file");
            continue;
        }
        documents.insert(name);
        KeyPtr key;
        try {
            key = readDocument(keysDir, name);
        } catch (const std::exception& e) {
            skipped_.emplace_back(name, e.what());  // not a usable key document
            continue;
        } catch (const XmlRpcFault& fault) {
            skipped_.emplace_back(name, fault.getFaultString());
            continue;
        }
        add_file(key, false, write);
    }
    forgetDocumentsExcept(documents);

    XmlRpcValue old;
    if (registry.structHasKey("active")) {
        old = registry.structGetValue("active");
    } else {
        requireWrite(write);
        old = XmlRpcValue::makeStruct();
    }
    KeyIndex index;
    for (const KeyPtr& key : keys) index.add(*key);
    std::vector<bool> dropped;
    bool anyDropped = false;
    const std::size_t count = old.structSize();
    for (std::size_t i = 0; i < count; ++i) {
        std::string id;
        XmlRpcValue record;
        bool keep = true;
        try {
            old.structGetKeyAndValue(static_cast<int>(i), id, record);
            boost::shared_ptr<UnknownKey> unknown = boost::make_shared<UnknownKey>(id, record);
            if (!index.hasId(id)) {
                if (index.conflictsWith(*unknown)) {
                    requireWrite(write);
                    keep = false;
                } else {
                    keys.push_back(unknown);
                    index.add(*unknown);
                }
            }
        } catch (...) {
            requireWrite(write);
            keep = false;
        }
        dropped.push_back(!keep);
        anyDropped = anyDropped || !keep;
    }
    if (!write) return;
    if (anyDropped) {
        XmlRpcValue kept = XmlRpcValue::makeStruct();
        for (std::size_t i = 0; i < count; ++i) {
            if (dropped[i]) continue;
            std::string id;
            XmlRpcValue record;
            old.structGetKeyAndValue(static_cast<int>(i), id, record);
            kept.structSetValue(id, record);
        }
        old = kept;
    }
    registry.structSetValue("active", old);
    if (deferPassSave_) {
        passSavePending_ = true;
    } else {
        save_registry();
    }
}

XmlRpcValue Repository::activeStruct(bool write) {
    if (registry.structHasKey("active")) return registry.structGetValue("active");
    requireWrite(write);
    XmlRpcValue active = XmlRpcValue::makeStruct();
    registry.structSetValue("active", active);
    return active;
}

const XmlRpcValue* Repository::findActiveEntry(const std::string& id) const {
    if (!registry.structHasKey("active")) return nullptr;
    const XmlRpcValue active = registry.structGetValue("active");
    const std::size_t size = active.structSize();
    if (active.borrowReference() != indexedActive_.borrowReference() ||
        size != indexedActiveSize_) {
        activeEntries_.clear();
        for (std::size_t i = 0; i < size; ++i) {
            std::string name;
            XmlRpcValue entry;
            active.structGetKeyAndValue(static_cast<int>(i), name, entry);
            activeEntries_.emplace(name, entry);
        }
        indexedActive_ = active;
        indexedActiveSize_ = size;
    }
    const auto found = activeEntries_.find(id);
    return found == activeEntries_.end() ? nullptr : &found->second;
}

void Repository::addActiveEntry(XmlRpcValue& active, const std::string& id,
                                const XmlRpcValue& entry) {
    findActiveEntry(id);  // brings the index up to date before the struct grows
    active.structSetValue(id, entry);
    if (active.borrowReference() == indexedActive_.borrowReference()) {
        activeEntries_[id] = entry;
        indexedActiveSize_ = active.structSize();
    }
}

bool Repository::historyMayHold(const std::string& id) const {
    const XmlRpcValue history = registry.structGetValue("history");
    const std::size_t size = history.arraySize();
    if (history.borrowReference() != indexedHistory_.borrowReference() ||
        size != indexedHistorySize_) {
        historyNumbers_.clear();
        historyIrregular_ = false;
        for (std::size_t i = 0; i < size; ++i) {
            const XmlRpcValue item = history.arrayGetItem(static_cast<int>(i));
            if (item.getType() == XMLRPC_TYPE_STRUCT && item.structHasKey(KEY_NUMBER) &&
                item.structGetValue(KEY_NUMBER).getType() == XMLRPC_TYPE_STRING) {
                ++historyNumbers_[item.structGetValue(KEY_NUMBER).getString()];
            } else {
                historyIrregular_ = true;
            }
        }
        indexedHistory_ = history;
        indexedHistorySize_ = size;
    }
    return historyIrregular_ || historyNumbers_.count(id) != 0;
}

void Repository::add_file(const KeyPtr& key, bool touch, bool write) {
    keys.push_back(key);
    XmlRpcValue active = activeStruct(write);
    const std::string id = key->getId();
    XmlRpcValue entry;
    if (const XmlRpcValue* found = findActiveEntry(id)) {
        entry = *found;
    } else {
        requireWrite(write);
        entry = XmlRpcValue::makeStruct();
        addActiveEntry(active, id, entry);
    }
    if (touch || !entry.structHasKey("update_time")) {
        requireWrite(write);
        entry.structSetValue("update_time",
                             xmlrpc_util::xmlrpc_from_time(dueTimeOn(key->getUpdateDate())));
    }
    xmlrpc_struct_set_w_check(entry, "filename", XmlRpcValue::makeString(key->getFileName()),
                              write);
    xmlrpc_struct_set_w_check(entry, KEY_PRODUCT_NAME, XmlRpcValue::makeString(key->getProduct()),
                              write);

    if (!registry.structHasKey("history") || !historyMayHold(id)) return;
    const XmlRpcValue history = registry.structGetValue("history");
    XmlRpcValue kept = XmlRpcValue::makeArray();
    bool leftOut = false;
    const std::size_t size = history.arraySize();
    for (std::size_t i = 0; i < size; ++i) {
        const XmlRpcValue item = history.arrayGetItem(static_cast<int>(i));
        if (item.structHasKey(KEY_NUMBER) && item.structGetValue(KEY_NUMBER).getString() != id) {
            kept.arrayAppendItem(item);
            continue;
        }
        requireWrite(write);
        leftOut = true;
        const std::string backup = stringMember(item, "filename");
        if (isPlainFileName(backup)) removeAfterCommit(root().sub("backup"), backup);
    }
    if (leftOut) registry.structSetValue("history", kept);
}

void Repository::save_registry() {
    errno = 0;
    const std::string text = xmlrpc_util::Serialize(registry);
    if (text.empty()) throw std::logic_error("Cannot write registry.xml. Empty XML string.");
    root().replace("registry.xml", text, "registry");
    passSavePending_ = false;
}

// The reading pass of a change. Its own index write is left to the change, which writes the
// index anyway; a change that ends before its write (an unknown id) leaves the guard to write
// the refreshed index, so the file on disk is the same as if the pass had written it.
class Repository::PassForChange {
  public:
    explicit PassForChange(Repository* repository) : repository_(repository) {
        repository_->deferPassSave_ = true;
        try {
            repository_->open_unsafe(true);
        } catch (...) {
            repository_->deferPassSave_ = false;
            throw;
        }
        repository_->deferPassSave_ = false;
    }
    ~PassForChange() {
        if (!repository_->passSavePending_) return;
        try {
            repository_->save_registry();
        } catch (...) {
            // The change's own failure is what its caller hears of.
        }
        repository_->passSavePending_ = false;
    }

  private:
    Repository* repository_;
};

KeyPtr Repository::readKey(const fs::path& file) {
    KeyPtr key = reader.fromFile(file);
    requireUsableKeyId(*key);
    key->instanceId = instanceIdOf(*key);
    return key;
}

std::string Repository::instanceIdOf(const Key& key) const {
    const Directory instances = root().sub("instances");
    if (!instances.exists(key.getId())) return std::string();
    if (!key.getMultiple())
        throw ExMultiple("InstanceID not required for \"" + key.getProduct() + "\" key");
    const std::string instanceId = instances.read(key.getId());
    requireStorableText("instance_id", instanceId);
    return instanceId;
}

KeyPtr Repository::getKeyById(const std::string& id) const { return keys[get_key_by_id(id)]; }

std::size_t Repository::get_key_by_id(const std::string& id) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (idMatches(*keys[i], id)) return i;
    }
    throw ExKeyNotFound(notFound("Cannot find a key with ID ", id));
}

KeyPtr Repository::getKeyByProduct(const std::string& product) const {
    for (const KeyPtr& key : keys) {
        if (key->getProduct() == product && !key->getMultiple()) return key;
    }
    throw ExKeyNotFound(notFound("Cannot find a key for product ", product));
}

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

std::pair<Repository::key_iterator, Repository::key_iterator> Repository::getAllKeys() const {
    return {key_iterator(keys.begin()), key_iterator(keys.end())};
}

template <typename Notice>
void Repository::notifyHandlers(Notice notice) {
    for (const auto& handler : handlers) notice(*handler);
}

std::string Repository::getNewInstance(const std::string& product) const {
    for (const auto& handler : handlers) {
        const std::string instance = handler->getNewInstance(product);
        if (!instance.empty()) return instance;
    }
    return std::string();
}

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

DateTime Repository::getActiveKeyUpdateTime(const std::string& id) const {
    const XmlRpcValue* entry = findActiveEntry(id);
    if (!entry || !entry->structHasKey("update_time")) return TIME_NEVER;
    return xmlrpc_util::time_from_xmlrpc(entry->structGetValue("update_time"));
}

std::size_t Repository::getHistorySize() const {
    if (!registry.structHasKey("history")) return 0;
    return registry.structGetValue("history").arraySize();
}

XmlRpcValue Repository::get_history_item(std::size_t index) const {
    return registry.structGetValue("history").arrayGetItem(static_cast<int>(index));
}

std::string Repository::getHistoryItemInstanceID(std::size_t index) const {
    return stringMember(get_history_item(index), KEY_INSTANCE_ID);
}

std::string Repository::getHistoryItemManagedBy(std::size_t index) const {
    return stringMember(get_history_item(index), KEY_MANAGED_BY);
}

std::string Repository::getHistoryItemKaUrl(std::size_t index) const {
    return stringMember(get_history_item(index), KEY_KA_URL, DEFAULT_KEY_SERVER_URL);
}

std::string Repository::getHistoryItemData(std::size_t index) const {
    const std::string backup = stringMember(get_history_item(index), "filename");
    if (backup.empty() || !isPlainFileName(backup)) return std::string();
    RepositoryLock lock(*this, RepositoryLock::Shared);
    try {
        return root().sub("backup").read(backup);
    } catch (const FilesystemError&) {
        return std::string();
    }
}

void Repository::removeAfterCommit(const Directory& dir, const std::string& name) {
    if (changes_) {
        changes_->removeAfterCommit(dir, name);
    } else {
        dir.remove(name);
    }
}

void Repository::removeUndoably(const Directory& dir, const std::string& name) {
    if (changes_) changes_->changing(dir, name);
    dir.remove(name);
}

template <typename Change>
void Repository::changeFiles(Change change) {
    FileChanges changes;
    ChangeScope scope(this, &changes);
    try {
        change();
    } catch (...) {
        changes.rollback();
        reloadAfterFailure();
        throw;
    }
    changes.commit();
}

void Repository::reloadAfterFailure() {
    try {
        open_unsafe(true);
    } catch (...) {
        // The files are as they were; the view is refreshed by the next opening.
    }
}

void Repository::insertKey(const std::string& text, bool keepBackup,
                           const std::string& instanceId) {
    const KeyPtr key = reader.fromString(text, "");
    requireUsableKeyId(*key);
    requireStorableText("instance_id", instanceId);
    if (!instanceId.empty()) key->instanceId = instanceId;
    const std::string id = key->getId();
    const std::string product = key->getProduct();
    std::string replacedId;
    {
        RepositoryLock lock(*this, RepositoryLock::Exclusive);
        PassForChange pass(this);
        changeFiles([&] {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (isKeyConflicts(*keys[i], *key, false)) {
                    replacedId = keys[i]->getId();
                    remove_key(i, keepBackup);
                    break;
                }
            }
            insert_key_insert(text, key, instanceId);
            save_registry();
        });
    }
    notifyHandlers([&](RepositoryHandler& h) { h.install(id, product, replacedId); });
}

void Repository::insert_key_insert(const std::string& text, const KeyPtr& key,
                                   const std::string& instanceId) {
    const Directory keysDir = root().sub("keys");
    const std::string stored = keysDir.createUnique("key", text);
    if (changes_) changes_->created(keysDir, stored);
    if (!instanceId.empty()) {
        const Directory instances = root().sub("instances");
        if (changes_) changes_->changing(instances, key->getId());
        instances.replace(key->getId(), instanceId, "instance");
    }
    add_file(readDocument(keysDir, stored), true, true);
}

void Repository::removeKey(const std::string& id, bool keepBackup) {
    std::string product, instanceId;
    {
        RepositoryLock lock(*this, RepositoryLock::Exclusive);
        PassForChange pass(this);
        const std::size_t position = get_key_by_id(id);
        product = keys[position]->getProduct();
        instanceId = keys[position]->getInstanceId();
        changeFiles([&] {
            remove_key(position, keepBackup);
            save_registry();
        });
    }
    notifyHandlers([&](RepositoryHandler& h) { h.remove(id, product, instanceId); });
}

void Repository::remove_key(std::size_t position, bool keepBackup) {
    const KeyPtr key = keys[position];
    remove_key_io(*key, keepBackup);
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(position));
}

void Repository::remove_key_io(const Key& key, bool keepBackup) {
    const bool plainFile = isPlainFileName(key.getFileName());
    const Directory keysDir = root().sub("keys");
    if (keepBackup) {
        // A name from the index that is not a plain file name is never moved: the backup is
        // then an empty placeholder, as for a key whose document is gone.
        const Directory backupDir = root().sub("backup");
        const std::string backup = backupDir.createUnique("key", std::string());
        if (changes_) changes_->created(backupDir, backup);
        if (plainFile && keysDir.isRegular(key.getFileName()) &&
            keysDir.rename(key.getFileName(), backupDir, backup)) {
            if (changes_) changes_->moved(keysDir, key.getFileName(), backupDir, backup);
            // Both directories changed: the backup must be on disk before the index forgets
            // the key.
            backupDir.sync();
            keysDir.sync();
        }
        move_key_to_history(key, backup, false);
    } else {
        if (plainFile) removeUndoably(keysDir, key.getFileName());
        if (isPlainFileName(key.getId())) removeUndoably(root().sub("instances"), key.getId());
        move_key_to_history(key, std::string(), true);
    }
}

void Repository::move_key_to_history(const Key& key, const std::string& backupName, bool noBackup) {
    const std::string id = key.getId();
    XmlRpcValue item = XmlRpcValue::makeStruct();
    item.structSetValue(KEY_NUMBER, XmlRpcValue::makeString(id));
    item.structSetValue(KEY_PRODUCT_NAME, XmlRpcValue::makeString(key.getProduct()));
    item.structSetValue(KEY_KA_URL,
                        XmlRpcValue::makeString(keyServerUrl(key, DEFAULT_KEY_SERVER_URL)));
    item.structSetValue("remove_time", xmlrpc_util::xmlrpc_from_time(get_current_time()));
    if (!noBackup) {
        item.structSetValue(KEY_COOKIE, XmlRpcValue::makeString(key.getUpdateTicket()));
        item.structSetValue("filename", XmlRpcValue::makeString(backupName));
    }
    if (key.getMultiple())
        item.structSetValue(KEY_INSTANCE_ID, XmlRpcValue::makeString(key.getInstanceId()));
    if (!key.getManagedBy().empty())
        item.structSetValue(KEY_MANAGED_BY, XmlRpcValue::makeString(key.getManagedBy()));

    XmlRpcValue history = XmlRpcValue::makeArray();
    history.arrayAppendItem(item);
    if (registry.structHasKey("history")) {
        const XmlRpcValue old = registry.structGetValue("history");
        const std::size_t size = old.arraySize();
        for (std::size_t i = 0; i < size; ++i) {
            const XmlRpcValue earlier = old.arrayGetItem(static_cast<int>(i));
            if (i < kHistoryKept) {
                history.arrayAppendItem(earlier);
                continue;
            }
            const std::string number = stringMember(earlier, KEY_NUMBER);
            // Gone at once, before the change reads its keys back; a failed change restores it.
            if (isPlainFileName(number)) removeUndoably(root().sub("instances"), number);
        }
    }
    registry.structSetValue("history", history);

    registry.structSetValue(
        "active",
        structWithout(activeStruct(true), [&](const std::string& name) { return name == id; }));
}

void Repository::replaceAllKeys(const std::list<std::string>& texts) {
    struct KeyInfo {
        std::string text;
        KeyPtr key;
        KeyPtr replaced;
    };
    std::vector<KeyInfo> infos;
    for (const std::string& text : texts) {
        KeyInfo info{text, reader.fromString(text, ""), KeyPtr()};
        requireUsableKeyId(*info.key);
        infos.push_back(info);
    }
    Keys unreplaced;
    {
        RepositoryLock lock(*this, RepositoryLock::Exclusive);
        PassForChange pass(this);
        for (const KeyPtr& existing : keys) {
            auto match = std::find_if(infos.begin(), infos.end(), [&](const KeyInfo& info) {
                return isKeyConflicts(*existing, *info.key, false);
            });
            if (match != infos.end()) {
                match->replaced = existing;
            } else {
                unreplaced.push_back(existing);
            }
        }
        const Keys old = keys;
        keys.clear();
        changeFiles([&] {
            for (const KeyPtr& key : old) move_key_to_history(*key, std::string(), true);
            for (const KeyInfo& info : infos)
                insert_key_insert(info.text, info.key, info.key->getInstanceId());
            save_registry();
            const Directory keysDir = root().sub("keys");
            for (const KeyPtr& key : old) {
                if (isPlainFileName(key->getFileName()))
                    removeAfterCommit(keysDir, key->getFileName());
            }
        });
    }
    for (const KeyPtr& key : unreplaced) {
        notifyHandlers([&](RepositoryHandler& h) {
            h.remove(key->getId(), key->getProduct(), key->getInstanceId());
        });
    }
    for (const KeyInfo& info : infos) {
        const std::string replaced = info.replaced ? info.replaced->getId() : std::string();
        notifyHandlers([&](RepositoryHandler& h) {
            h.install(info.key->getId(), info.key->getProduct(), replaced);
        });
    }
}

void Repository::modifyUpdateTime(const std::string& id, const DateTime& requested) {
    DateTime time = requested;
    {
        RepositoryLock lock(*this, RepositoryLock::Exclusive);
        PassForChange pass(this);
        const KeyPtr key = keys[get_key_by_id(id)];
        if (startOf(key->getUpdateDate()) > time) time = dueTimeOn(key->getUpdateDate());
        XmlRpcValue active = activeStruct(true);
        XmlRpcValue entry;
        if (const XmlRpcValue* found = findActiveEntry(key->getId())) {
            entry = *found;
        } else {
            entry = XmlRpcValue::makeStruct();
            addActiveEntry(active, key->getId(), entry);
        }
        entry.structSetValue("update_time", xmlrpc_util::xmlrpc_from_time(time));
        save_registry();
    }
    const std::string text = handlerTimeText(time);
    notifyHandlers([&](RepositoryHandler& h) { h.reschedule(id, text); });
}

void Repository::cleanupHistory(const std::string& address) {
    RepositoryLock lock(*this, RepositoryLock::Exclusive);
    PassForChange pass(this);
    if (!registry.structHasKey("history")) return;
    changeFiles([&] { clear_history_items(address); });
}

void Repository::clear_history_items(const std::string& address) {
    const XmlRpcValue history = registry.structGetValue("history");
    XmlRpcValue cleaned = XmlRpcValue::makeArray();
    const std::size_t size = history.arraySize();
    for (std::size_t i = 0; i < size; ++i) {
        const XmlRpcValue item = history.arrayGetItem(static_cast<int>(i));
        if (!sameKeyServer(stringMember(item, KEY_KA_URL), address)) {
            cleaned.arrayAppendItem(item);
            continue;
        }
        const std::string backup = stringMember(item, "filename");
        if (isPlainFileName(backup)) removeAfterCommit(root().sub("backup"), backup);
        const std::string number = stringMember(item, KEY_NUMBER);
        if (item.structHasKey(KEY_INSTANCE_ID) && isPlainFileName(number))
            removeAfterCommit(root().sub("instances"), number);
        cleaned.arrayAppendItem(structWithout(item, [](const std::string& name) {
            return name == "filename" || name == KEY_COOKIE;
        }));
    }
    registry.structSetValue("history", cleaned);
    save_registry();
}

void Repository::runInstallHandlers(const Key& key) {
    notifyHandlers([&](RepositoryHandler& h) { h.install(key.getId(), key.getProduct(), ""); });
}

}  // namespace key
}  // namespace velmora
