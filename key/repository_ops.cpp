// The repository's changes (insert, remove, replace all, reschedule, history clean-up), each
// staged, recorded and carried out as one change under the exclusive lock.
#include <algorithm>

#include "key/change_record.h"
#include "key/file_changes.h"
#include "key/file_ops.h"
#include "key/index_file.h"
#include "key/key_conflicts.h"
#include "key/key_server_address.h"
#include "key/repository.h"
#include "key/storable_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

// Counts the earlier items only: the one being added comes on top, so a removal leaves at most 101
// items in "history".
const std::size_t kHistoryKept = 100;

// Makes a change's file steps recorded for the length of the change.
class ChangeScope {
  public:
    // The slot is Repository::changes_. While it is set, removeAfterCommit() and the staging calls
    // work on this change. Being declared after the FileChanges it points to, the scope is
    // destroyed first, so the pointer never outlives its target.
    ChangeScope(FileChanges** slot, FileChanges* changes) : slot_(slot) { *slot_ = changes; }
    ~ChangeScope() { *slot_ = nullptr; }

  private:
    FileChanges** slot_;
};

}  // namespace

// Has three outcomes. A view that is in memory only deletes nothing; inside changeFiles() the
// removal becomes a step of the change, to be carried out or dropped with it; outside one the file
// goes immediately.
void Repository::removeAfterCommit(const char* dir, const std::string& name) {
    if (inMemoryOnly_) return;
    if (changes_) {
        changes_->removeAfterCommit(dir, name);
    } else {
        root().sub(dir).remove(name);
    }
}

// Callers run this after their lock scope has closed and the index is written. An exception from
// one handler skips the remaining ones and reaches the caller, but does not take the change back.
template <typename Notice>
void Repository::notifyHandlers(Notice notice) {
    for (const auto& handler : handlers) notice(*handler);
}

// Needs the exclusive lock and a finished reading pass. An unknown id still goes through
// save_registry(), so what that pass left in the index is not lost with the refused request. The
// position holds only until `keys` is next altered.
std::size_t Repository::positionForChange(const std::string& id) {
    try {
        return get_key_by_id(id);
    } catch (const ExKeyNotFound&) {
        save_registry();
        throw;
    }
}

// Runs `change`, which stages files and edits `keys` and `registry` in memory, then commits it by
// writing the index. The caller must already hold the exclusive lock. Old files are removed only
// after the new index is written, so a failure before that can still be rolled back.
template <typename Change>
void Repository::changeFiles(Change change) {
    FileChanges changes(root());
    ChangeScope scope(&changes_, &changes);
    bool written = false;
    try {
        change();
        // Taken after change(), because the text must contain its edits; the record's digest and
        // the written index come from this same string.
        const std::string text = indexText();
        // The intent record is on disk before the index: whatever happens from here, the next
        // opening finishes the change or undoes it.
        if (!changes.empty()) changes.writeRecord(indexDigest(text));
        written = writeIndex(text);
    } catch (...) {
        // Whatever failed, the index is the old one: the change's staged files go.
        changes.rollback();
        // Cleared here rather than left to ChangeScope, whose destructor runs only on leaving the
        // function: the reload below must not add steps to a change already rolled back.
        changes_ = nullptr;
        reloadAfterFailure();
        throw;
    }
    // Written: the change is done once its steps are. Should one fail, or the index not be
    // known to be on disk, the record stays and the next exclusive opening finishes them.
    if (!changes.empty() && written) changes.finish();
}

// Replaces the half-edited `keys` and `registry` with what is on disk, still under the lock of the
// running change. Errors are swallowed so that the caller of changeFiles() gets the original
// exception, not one from the reload.
void Repository::reloadAfterFailure() {
    try {
        open_unsafe(true);
    } catch (const std::exception&) {
        // The files are as they were; the view is refreshed by the next opening.
    } catch (const XmlRpcFault&) {
    }
}

void Repository::insertKey(const std::string& text, bool keepBackup,
                           const std::string& instanceId) {
    insert(text, keepBackup, instanceId, nullptr);
}

void Repository::replaceKey(const std::string& id, const std::string& text, bool keepBackup,
                            const std::string& instanceId) {
    insert(text, keepBackup, instanceId, &id);
}

// Serves both insertKey(), where `replacing` is null, and replaceKey(). The text is parsed and
// checked before the lock is taken, so an unusable key fails without touching the repository.
void Repository::insert(const std::string& text, bool keepBackup, const std::string& instanceId,
                        const std::string* replacing) {
    const KeyPtr key = reader.fromString(text, "");
    requireUsableKeyId(*key);
    requireStorableText("instance_id", instanceId);
    if (!instanceId.empty()) key->instanceId = instanceId;
    const std::string id = key->getId();
    const std::string product = key->getProduct();
    std::string replacedId;
    {
        reopen();
        RepositoryLock lock(lockDirectory(), RepositoryLock::Exclusive);
        // Another process may have changed files before the lock was granted, so conflicts and
        // positions come from this pass and not from reopen().
        readingPass(true);
        // The value keys.size() means no conflict: with three keys, 1 names the second and 3 none.
        // The search ends at the first match, so a plain insert replaces one key at most.
        std::size_t conflict = keys.size();
        for (std::size_t i = 0; i < keys.size() && conflict == keys.size(); ++i) {
            if (isKeyConflicts(*keys[i], *key, false)) conflict = i;
        }
        if (replacing) {
            // Whoever asked for this key answers for one key only: every other key it would
            // take the place of stays, and so does the asking key.
            const std::size_t asked = positionForChange(*replacing);
            // Ids are also compared without their dots: TNL.1.0001 and TNL.10.001 both come to
            // TNL10001. A refusal here is thrown before changeFiles(), with nothing staged yet.
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i == asked) continue;
                if (isKeyConflicts(*keys[i], *key, false))
                    throw ExReplaceRefused("Key " + id + " would also replace key " +
                                               keys[i]->getId() + ", not only key " +
                                               keys[asked]->getId() + "; refused",
                                           keys[i]->getId());
                // Two keys of one id: a lookup by id would reach either.
                if (withoutDots(keys[i]->getId()) == withoutDots(id))
                    throw ExReplaceRefused(
                        "Key " + id + " would take the id of key " + keys[i]->getId() + "; refused",
                        keys[i]->getId());
            }
            // Without this check the new key would be stored and the asked one removed although
            // the two do not conflict. The empty second argument says that no other key stands in
            // the way.
            if (!isKeyConflicts(*keys[asked], *key, false))
                throw ExReplaceRefused(
                    "Key " + id + " would not replace key " + keys[asked]->getId() + "; refused",
                    std::string());
            conflict = asked;
        }
        changeFiles([&] {
            // The old key goes first. If both have the same id, removing it later would erase the
            // new key's entry from "active", and `conflict` is a valid position only while `keys`
            // is unaltered.
            if (conflict < keys.size()) {
                replacedId = keys[conflict]->getId();
                remove_key(conflict, keepBackup);
            }
            insert_key_insert(text, key, instanceId);
        });
    }
    notifyHandlers([&](RepositoryHandler& h) { h.install(id, product, replacedId); });
}

// Call only inside changeFiles(), since changes_ is null elsewhere. The instance id is staged
// before the document is read back so that the reading can find it; `key` supplies just the id,
// and the object that joins `keys` is the one read back.
void Repository::insert_key_insert(const std::string& text, const KeyPtr& key,
                                   const std::string& instanceId) {
    const std::string stored = changes_->stageDocument(text);
    if (!instanceId.empty()) changes_->stage("instances", key->getId(), instanceId);
    // Read back as any document is, from what was written.
    add_file(readDocument(root().sub("keys"), stored), true, true);
}

void Repository::removeKey(const std::string& id, bool keepBackup) {
    std::string product, instanceId;
    {
        reopen();
        RepositoryLock lock(lockDirectory(), RepositoryLock::Exclusive);
        readingPass(true);
        const std::size_t position = positionForChange(id);
        // Copied now because the handlers need them after the key has left `keys` and the lock is
        // released.
        product = keys[position]->getProduct();
        instanceId = keys[position]->getInstanceId();
        changeFiles([&] { remove_key(position, keepBackup); });
    }
    notifyHandlers([&](RepositoryHandler& h) { h.remove(id, product, instanceId); });
}

void Repository::remove_key(std::size_t position, bool keepBackup) {
    const KeyPtr key = keys[position];
    remove_key_io(*key, keepBackup);
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(position));
}

// With a backup the instance file stays, since the history item can still refer to it; without one
// it goes along with the document. File names may come from the index, so only plain ones are
// used, which keeps a name such as "../info" from reaching outside the directory.
void Repository::remove_key_io(const Key& key, bool keepBackup) {
    const bool plainFile = isPlainFileName(key.getFileName());
    if (plainFile) removeAfterCommit("keys", key.getFileName());
    if (keepBackup) {
        // A name from the index that is not a plain file name is never read: the backup is
        // then an empty placeholder, as for a key whose document is gone.
        move_key_to_history(key, changes_->stageBackup(plainFile ? key.getFileName() : ""), false);
    } else {
        if (isPlainFileName(key.getId())) removeAfterCommit("instances", key.getId());
        move_key_to_history(key, std::string(), true);
    }
}

// Puts the key at the front of "history" and erases its "active" entry. With `noBackup` the item
// carries neither update ticket nor file name, so it records the removal but offers nothing to
// restore from.
void Repository::move_key_to_history(const Key& key, const std::string& backupName, bool noBackup) {
    const std::string id = key.getId();
    IndexValue item = IndexValue::makeStruct();
    item.set(KEY_NUMBER, IndexValue::makeString(id));
    item.set(KEY_PRODUCT_NAME, IndexValue::makeString(key.getProduct()));
    item.set(KEY_KA_URL, IndexValue::makeString(keyServerUrl(key, DEFAULT_KEY_SERVER_URL)));
    item.set("remove_time", IndexValue::makeTime(get_current_time()));
    if (!noBackup) {
        item.set(KEY_COOKIE, IndexValue::makeString(key.getUpdateTicket()));
        item.set("filename", IndexValue::makeString(backupName));
    }
    if (key.getMultiple()) item.set(KEY_INSTANCE_ID, IndexValue::makeString(key.getInstanceId()));
    if (!key.getManagedBy().empty())
        item.set(KEY_MANAGED_BY, IndexValue::makeString(key.getManagedBy()));

    IndexValue history = IndexValue::makeArray();
    history.append(std::move(item));
    if (const IndexValue* old = registry.find("history")) {
        const std::vector<IndexValue>& earlier = old->items();
        // Items are newest first, so the oldest fall off. With 101 earlier items, indexes 0 to 99
        // are kept and index 100 is dropped along with its instance file.
        for (std::size_t i = 0; i < earlier.size(); ++i) {
            if (i < kHistoryKept) {
                history.append(earlier[i]);
                continue;
            }
            const std::string number = stringMember(earlier[i], KEY_NUMBER);
            // Gone at once, before the change reads its keys back; a failed change restores it.
            if (isPlainFileName(number)) removeAfterCommit("instances", number);
        }
    }
    registry.set("history", std::move(history));
    activeStruct(true).erase(id);
}

// Every text is parsed and checked before the lock, so one bad text fails the whole call with the
// repository untouched.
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
        reopen();
        RepositoryLock lock(lockDirectory(), RepositoryLock::Exclusive);
        readingPass(true);
        for (const KeyPtr& existing : keys) {
            auto match = std::find_if(infos.begin(), infos.end(), [&](const KeyInfo& info) {
                return isKeyConflicts(*existing, *info.key, false);
            });
            // The pairing only decides what the handlers hear: a matched key is named as replaced
            // in an install notice, an unmatched one gets a remove notice. All existing keys leave
            // the repository either way.
            if (match != infos.end()) {
                match->replaced = existing;
            } else {
                unreplaced.push_back(existing);
            }
        }
        // The copy keeps the old keys alive for the history items and file removals below. Should
        // the change fail, reloadAfterFailure() fills `keys` again.
        const Keys old = keys;
        keys.clear();
        changeFiles([&] {
            // Runs before the inserts because it erases "active" entries by id, and a new key may
            // reuse one. Each key goes to the front, so old keys A and B end up as B, A.
            for (const KeyPtr& key : old) move_key_to_history(*key, std::string(), true);
            for (const KeyInfo& info : infos)
                insert_key_insert(info.text, info.key, info.key->getInstanceId());
            for (const KeyPtr& key : old) {
                if (isPlainFileName(key->getFileName()))
                    removeAfterCommit("keys", key->getFileName());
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
        reopen();
        RepositoryLock lock(lockDirectory(), RepositoryLock::Exclusive);
        readingPass(true);
        const KeyPtr key = keys[positionForChange(id)];
        // A key cannot be scheduled before its own update date. With the date 2027-03-31, a
        // request for 2027-03-10 becomes the due time on 2027-03-31, while a later one is kept as
        // asked.
        if (startOf(key->getUpdateDate()) > time) time = dueTimeOn(key->getUpdateDate());
        IndexValue& active = activeStruct(true);
        IndexValue* entry = active.find(key->getId());
        // A missing or malformed entry is started afresh; in a proper one only "update_time"
        // changes and its other members stay.
        if (!entry || !entry->isStruct())
            entry = &active.set(key->getId(), IndexValue::makeStruct());
        entry->set("update_time", IndexValue::makeTime(time));
        save_registry();
    }
    // Built from the adjusted time, so the handlers schedule what the index holds and not what was
    // requested.
    const std::string text = handlerTimeText(time);
    notifyHandlers([&](RepositoryHandler& h) { h.reschedule(id, text); });
}

void Repository::cleanupHistory(const std::string& address) {
    reopen();
    RepositoryLock lock(lockDirectory(), RepositoryLock::Exclusive);
    readingPass(true);
    changeFiles([&] { clear_history_items(address); });
}

// Items of the given key server stay in the history but lose their update ticket and backup name,
// and the files behind them are removed once the index is written. Other items, including those
// that are no structs, are copied as they are.
void Repository::clear_history_items(const std::string& address) {
    IndexValue cleaned = IndexValue::makeArray();
    for (const IndexValue& item : registry.get("history").items()) {
        if (!item.isStruct() || !sameKeyServer(stringMember(item, KEY_KA_URL), address)) {
            cleaned.append(item);
            continue;
        }
        const std::string backup = stringMember(item, "filename");
        if (isPlainFileName(backup)) removeAfterCommit("backup", backup);
        const std::string number = stringMember(item, KEY_NUMBER);
        // move_key_to_history() writes this member only for keys that allow multiple instances, so
        // its presence tells that an instance file may exist.
        if (item.has(KEY_INSTANCE_ID) && isPlainFileName(number))
            removeAfterCommit("instances", number);
        IndexValue kept = item;
        kept.erase("filename");
        kept.erase(KEY_COOKIE);
        cleaned.append(std::move(kept));
    }
    registry.set("history", std::move(cleaned));
}

// Takes no lock and changes no file; the empty third argument tells the handlers that no key was
// replaced.
void Repository::runInstallHandlers(const Key& key) {
    notifyHandlers([&](RepositoryHandler& h) { h.install(key.getId(), key.getProduct(), ""); });
}

}  // namespace key
}  // namespace velmora
