// Opening a repository: the reading pass over "keys", the reconciliation with the index, and
// the index write that follows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>

#include "key/change_record.h"
#include "key/file_changes.h"
#include "key/file_ops.h"
#include "key/index_file.h"
#include "key/key_conflicts.h"
#include "key/repository.h"
#include "key/storable_text.h"
#include "xmlrpc/index_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

const char* const kInfoHeader = "qv-key-repository-1.0\n";

// A document of "keys", bounded as every key document is, and the stamp of the file it was
// read from.
std::string readDocumentText(const Directory& keysDir, const std::string& name,
                             FileStamp* stamp = nullptr) {
    struct stat status;
    const FdCloser file{keysDir.openFile(name, O_RDONLY, 0, &status)};
    if (stamp) *stamp = FileStamp::of(status);
    return readKeyDocument(file.fd, status);
}

// The key an "active" entry stands for without its document. Every entry is made one, so that
// an entry no key can be made of (no product, a member that is no string) goes from the index.
boost::shared_ptr<UnknownKey> entryKey(const std::string& id, const IndexValue& record) {
    const std::string product = record.get(Repository::KEY_PRODUCT_NAME).getString();
    const IndexValue* file = record.find("filename");
    const IndexValue* ticket = record.find(Repository::KEY_COOKIE);
    return boost::make_shared<UnknownKey>(id, product, file ? file->getString() : std::string(),
                                          ticket ? ticket->getString() : std::string());
}

}  // namespace

void Repository::read_info() {
    try {
        reopen();
    } catch (const FilesystemError& e) {
        // No repository there at all: said as a missing header, as for any directory that is
        // not a repository.
        if (e.getOperation() != "Cannot open") throw;
        throw FilesystemError("Cannot open file", (fs::path(path) / "info").string(), 0);
    }
    const std::string info = root().read("info", kMaxKeyDocumentSize);
    if (info.compare(0, std::char_traits<char>::length(kInfoHeader), kInfoHeader) != 0)
        throw std::runtime_error("Invalid repository: improper info");
}

void Repository::open(bool write) {
    if (write) {
        read_info();
    } else {
        try {
            reopen();
        } catch (const FilesystemError& e) {
            // Nothing there to lock: said of the lock file, as the design has it.
            if (e.getOperation() != "Cannot open") throw;
            throw FilesystemError("Cannot create",
                                  (fs::path(path) / "lock" / "repository").string(),
                                  e.getErrorNumber());
        }
    }
    try {
        RepositoryLock lock(lockDirectory(), RepositoryLock::Shared);
        readingPass(false);
        return;
    } catch (const ExRepositoryRequiresWrite&) {
        // The index needs repair: the shared lock is gone; wait for the exclusive one. Another
        // process can change the repository in between: the pass reads the files again, and
        // takes the index parsed by the first pass only if its file still holds the same text.
    }
    RepositoryLock lock(lockDirectory(), RepositoryLock::Exclusive);
    readingPass(true);
    save_registry();
}

void Repository::openWithoutWriting() {
    reopen();
    RepositoryLock lock(lockDirectory(), RepositoryLock::Shared);
    inMemoryOnly_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{inMemoryOnly_};
    try {
        readingPass(false);
    } catch (const ExRepositoryRequiresWrite&) {
        readingPass(true);
    }
}

KeyPtr Repository::lookupKey(const std::string& id) {
    clearView();
    reopen();
    RepositoryLock lock(lockDirectory(), RepositoryLock::Shared);
    if (hasChangeRecord(root())) return nullptr;
    loadIndex();
    const IndexValue* active = registry.isStruct() ? registry.find("active") : nullptr;
    if (!active || !active->isStruct()) return nullptr;
    const IndexValue::Member* found = nullptr;
    for (const IndexValue::Member& member : active->members()) {
        if (withoutDots(member.first) != withoutDots(id)) continue;
        if (found) return nullptr;  // two entries of one id: a reading pass sorts them out
        found = &member;
    }
    if (!found || !found->second.isStruct() || !found->second.has("update_time")) return nullptr;
    KeyPtr key;
    boost::shared_ptr<UnknownKey> entry;
    try {
        // An entry a reading pass would drop throws here.
        entry = entryKey(found->first, found->second);
        if (!isPlainFileName(entry->getFileName())) return nullptr;
        key = readDocument(root().sub("keys"), entry->getFileName());
    } catch (const std::exception&) {
        return nullptr;
    } catch (const XmlRpcFault&) {
        return nullptr;
    }
    // As a reading pass would register it without a change to the index: the entry is named by
    // the key's id and holds its product, and the history no longer holds it.
    if (key->getId() != found->first || key->getProduct() != entry->getProduct() ||
        HistoryNumbers(registry.find("history")).mayHold(key->getId()))
        return nullptr;
    keys.push_back(key);
    return key;
}

void Repository::loadIndex() {
    if (!root().exists(kIndexFileName)) {
        registry = IndexValue::makeStruct();
        indexKnown_ = false;
        return;
    }
    std::string text = readIndex(root(), kIndexFileName);
    if (indexKnown_ && text == indexText_) return;
    // The old value goes before the new one is built, so that the two never take memory at
    // once.
    indexKnown_ = false;
    registry = IndexValue::makeStruct();
    registry = parseIndex(get_subpath(kIndexFileName), text);
    indexText_ = std::move(text);
    indexKnown_ = true;
}

KeyPtr Repository::readDocument(const Directory& keysDir, const std::string& name) {
    // The name goes into the index as the key's "filename".
    requireStorableText("filename", name);
    // A document a change has written so far only into the staging directory.
    const std::string* staged = changes_ ? changes_->stagedName("keys", name) : nullptr;
    auto known = documents_.find(name);
    // A key is parsed from its text and named after its file, so the same text gives the same
    // key; its instance id comes from another file. The file read before, unchanged since,
    // still holds that text, and is not read again.
    struct stat status;
    if (known != documents_.end() && !staged && keysDir.status(name, &status) &&
        known->second.stamp.unchanged(status) &&
        instanceIdOf(*known->second.key) == known->second.key->getInstanceId())
        return known->second.key;
    FileStamp stamp;
    const std::string text = staged ? readDocumentText(changes_->staging(), *staged)
                                    : readDocumentText(keysDir, name, &stamp);
    if (known != documents_.end()) {
        const KeyPtr key = known->second.key;
        if (key->getSource() == text && instanceIdOf(*key) == key->getInstanceId()) {
            known->second.stamp = stamp;
            return key;
        }
        documents_.erase(known);
    }
    const KeyPtr key = reader.fromString(text, name);
    requireUsableKeyId(*key);
    key->instanceId = instanceIdOf(*key);
    documents_[name] = KnownDocument{key, stamp};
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

void Repository::open_unsafe(bool write) {
    readingPass(write);
    if (write) save_registry();
}

void Repository::readingPass(bool write) {
    recoverAndLoadIndex(write);
    readKeyDocuments(write);
    keepIndexOnlyEntries(write);
}

void Repository::recoverAndLoadIndex(bool write) {
    // A change cut short is finished or undone before anything is read; a pass that may not
    // write leaves that to an exclusive one, and a pass in memory only to the next opening.
    if (write && !inMemoryOnly_) {
        const bool madeStaging = !root().exists(kStagingDirectory);
        if (madeStaging) root().makeDirectory(kStagingDirectory, 02770);
        recoverChange(root());
        // Once, the first time: an earlier version's leftovers, after its own record (if one
        // was cut short) had its staged files.
        if (madeStaging) {
            migrateEarlierStaging(root());
            recoverChange(root());
        }
    } else if (!write && hasChangeRecord(root())) {
        requireWrite(false);
    }
    keys.clear();
    loadIndex();
    // A pass that may write, and the change after it, change `registry` in place; what they
    // write sets the text again.
    if (write) indexKnown_ = false;
    // An index that is no struct cannot be reconciled: refused as any index that cannot be
    // read, with the value layer's words.
    if (!registry.isStruct())
        throw ExOpenRepositoryRegistry("Cannot parse repository file: \"" +
                                       get_subpath(kIndexFileName).string() +
                                       "\".\nXMLRPC error: Value is not a struct");
    // Written with an empty history by the next change; a pass that reads only leaves
    // `registry` the value of the file's text.
    if (write && !registry.has("history")) registry.set("history", IndexValue::makeArray());
    if (!root().exists("instances")) {
        if (inMemoryOnly_) return;  // no instance files to read
        root().makeDirectory("instances", 02770);
    }
    instancesDir();  // refused here, not key by key, when it is a link
}

void Repository::readKeyDocuments(bool write) {
    skipped_.clear();
    std::unordered_set<std::string> documents;
    const HistoryNumbers history(registry.find("history"));
    // The instance files, listed once for all the documents of this pass: the lock it holds
    // keeps them as they are.
    const std::vector<std::string> instanceFiles = inMemoryOnly_ && !root().exists("instances")
                                                       ? std::vector<std::string>()
                                                       : instancesDir().list();
    const std::unordered_set<std::string> instanceNames(instanceFiles.begin(), instanceFiles.end());
    listedInstances_ = &instanceNames;
    struct Unlist {
        const std::unordered_set<std::string>*& listed;
        ~Unlist() { listed = nullptr; }
    } unlist{listedInstances_};
    const Directory keysDir = root().sub("keys");
    // Every file here is a key document, whatever its name: a change stages elsewhere.
    for (const std::string& name : keysDir.list()) {
        // Whether it is a regular file is asked only when reading fails: opening refuses
        // anything else.
        const auto skip = [&](const std::string& why) {
            if (keysDir.isRegular(name)) {
                documents.insert(name);
                skipped_.emplace_back(name, why);  // not a usable key document
            } else if (keysDir.exists(name) && !keysDir.isDirectory(name)) {
                skipped_.emplace_back(name, "not a regular file");
            }
        };
        KeyPtr key;
        try {
            key = readDocument(keysDir, name);
        } catch (const std::exception& e) {
            skip(readingFailureText(e.what()));
            continue;
        } catch (const XmlRpcFault& fault) {
            skip(fault.getFaultString());
            continue;
        }
        documents.insert(name);
        add_file(key, false, write, &history);
    }
    forgetDocumentsExcept(documents);
}

void Repository::keepIndexOnlyEntries(bool write) {
    // The entries of keys without a document are kept as such, unless they conflict with a
    // key that has one or are not usable.
    const IndexValue& old = activeStruct(write);
    KeyIndex index;
    for (const KeyPtr& key : keys) index.add(*key);
    std::vector<std::string> dropped;
    for (const IndexValue::Member& member : old.members()) {
        const std::string& id = member.first;
        bool keep = true;
        try {
            // Every member is made a key first, as the design has it: a missing product or a
            // member that is no string makes the entry unusable, also beside a document of the
            // same id (dots aside), which would otherwise keep it forever.
            const boost::shared_ptr<UnknownKey> unknown = entryKey(id, member.second);
            if (!index.hasId(id)) {
                if (index.conflictsWith(*unknown)) {
                    keep = false;
                } else {
                    keys.push_back(unknown);
                    index.add(*unknown);
                }
            }
        } catch (const std::runtime_error&) {
            keep = false;  // not a usable entry
        }
        if (!keep) {
            requireWrite(write);
            dropped.push_back(id);
        }
    }
    if (dropped.empty()) return;
    const std::unordered_set<std::string> gone(dropped.begin(), dropped.end());
    IndexValue kept = IndexValue::makeStruct();
    for (const IndexValue::Member& member : old.members()) {
        if (gone.count(member.first) == 0) kept.set(member.first, member.second);
    }
    activeStruct(write) = std::move(kept);
}

IndexValue& Repository::activeStruct(bool write) {
    if (IndexValue* active = registry.find("active")) {
        if (!active->isStruct())
            throw ExOpenRepositoryRegistry("Cannot parse repository file: \"" +
                                           get_subpath(kIndexFileName).string() +
                                           "\".\nXMLRPC error: Value is not a struct");
        return *active;
    }
    requireWrite(write);
    return registry.set("active", IndexValue::makeStruct());
}

void Repository::add_file(const KeyPtr& key, bool touch, bool write,
                          const HistoryNumbers* history) {
    keys.push_back(key);
    const std::string id = key->getId();
    IndexValue& active = activeStruct(write);
    IndexValue* entry = active.find(id);
    if (!entry || !entry->isStruct()) {
        requireWrite(write);
        entry = &active.set(id, IndexValue::makeStruct());
    }
    if (touch || !entry->has("update_time")) {
        requireWrite(write);
        entry->set("update_time", IndexValue::makeTime(dueTimeOn(key->getUpdateDate())));
    }
    xmlrpc_struct_set_w_check(*entry, "filename", IndexValue::makeString(key->getFileName()),
                              write);
    xmlrpc_struct_set_w_check(*entry, KEY_PRODUCT_NAME, IndexValue::makeString(key->getProduct()),
                              write);

    // A key added again leaves the history: its items go, with their backups.
    IndexValue* items = registry.find("history");
    if (!items || !items->isArray() || (history && !history->mayHold(id))) return;
    std::vector<IndexValue>& list = items->items();
    const auto leaves = [&](const IndexValue& item) {
        return item.isStruct() && (!item.has(KEY_NUMBER) || stringMember(item, KEY_NUMBER) == id);
    };
    if (std::none_of(list.begin(), list.end(), leaves)) return;
    requireWrite(write);
    for (const IndexValue& item : list) {
        if (!leaves(item)) continue;
        const std::string backup = stringMember(item, "filename");
        if (isPlainFileName(backup)) removeAfterCommit("backup", backup);
    }
    list.erase(std::remove_if(list.begin(), list.end(), leaves), list.end());
}

std::string Repository::indexText() const {
    errno = 0;
    const std::string text = xmlrpc_util::serializeIndex(registry, &indexExact_);
    if (text.empty()) throw std::logic_error("Cannot write registry.xml. Empty XML string.");
    // Never an index no opening would read again (another writer's compact form of a large
    // index grows when written in this one): the change fails instead.
    if (text.size() > kMaxIndexSize)
        throw FilesystemError("Cannot write", get_subpath(kIndexFileName).string(), EFBIG);
    return text;
}

void Repository::save_registry() { writeIndex(indexText()); }

bool Repository::writeIndex(const std::string& text) {
    // Written in the staging directory, its data on disk, then renamed into place: a crash
    // before the rename leaves a stray there that the next exclusive pass removes.
    const Directory staging = root().sub(kStagingDirectory);
    const std::string temp = staging.createUnique("registry-", text, false);
    if (!staging.rename(temp, root(), kIndexFileName)) {
        const int error = errno;
        staging.remove(temp);
        throw FilesystemError("Cannot replace file", (root() / kIndexFileName).string(), error);
    }
    // The rename has happened whether or not the flush succeeds: the caller decides what a
    // failed flush means.
    const bool flushed = root().sync();
    indexText_ = text;
    indexKnown_ = indexExact_;
    return flushed;
}

KeyPtr Repository::readKey(const fs::path& file) {
    KeyPtr key = reader.fromFile(file);
    requireUsableKeyId(*key);
    key->instanceId = instanceIdOf(*key);
    return key;
}

std::string Repository::instanceIdOf(const Key& key) const {
    // During a change: its new instance file, written so far only into the staging directory,
    // or none when the change removes it.
    const std::string file = key.getId();
    const std::string* staged = changes_ ? changes_->stagedName("instances", file) : nullptr;
    if (!staged && changes_ && changes_->removing("instances", file)) return std::string();
    const bool exists = staged                          ? true
                        : listedInstances_ && !changes_ ? listedInstances_->count(file) != 0
                                                        : instancesDir().exists(file);
    if (!exists) return std::string();
    if (!key.getMultiple())
        throw ExMultiple("InstanceID not required for \"" + key.getProduct() + "\" key");
    const std::string instanceId = staged ? changes_->staging().read(*staged, kMaxKeyDocumentSize)
                                          : instancesDir().read(file, kMaxKeyDocumentSize);
    requireStorableText("instance_id", instanceId);
    return instanceId;
}

}  // namespace key
}  // namespace velmora
