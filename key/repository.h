// The repository: a directory of key documents with its index, opened, reconciled and changed
// under an inter-process lock. The library's main interface.
#pragma once

#include <XmlRpcCpp.h>

#include <boost/filesystem/path.hpp>
#include <boost/iterator/iterator_facade.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "key/dates.h"
#include "key/directory.h"
#include "key/errors.h"
#include "key/file_stamp.h"
#include "key/handlers.h"
#include "key/key.h"
#include "key/key_reader.h"
#include "key/repository_handler.h"
#include "key/repository_lock.h"
#include "xmlrpc/index_value.h"

namespace velmora {
namespace key {

class FileChanges;
class HistoryNumbers;

// Refuses (ExKeyNotValid) a key whose id cannot be used as a file name in the repository: empty,
// beginning with ".", or holding "/" or NUL.
void requireUsableKeyId(const Key& key);

// The in-memory view of a key repository directory: its index "registry.xml", the key documents
// in "keys", the instance files in "instances" and the backups in "backup". Every change takes
// the exclusive repository lock, refreshes the view from disk, changes the files, writes the
// index through a temporary file and a rename, releases the lock and then tells the product
// handlers.
class Repository {
  public:
    using RepositoryLock = key::RepositoryLock;
    using KAAccessLock = key::KAAccessLock;
    using Keys = std::vector<KeyPtr>;
    using HandlerList = std::list<boost::shared_ptr<RepositoryHandler>>;

    // A bidirectional iterator over the keys in their stored order, yielding the keys themselves.
    class key_iterator
        : public boost::iterator_facade<key_iterator, Key, std::bidirectional_iterator_tag> {
      public:
        key_iterator() = default;
        explicit key_iterator(Keys::const_iterator position) : position_(position) {}

      private:
        friend class boost::iterator_core_access;
        Key& dereference() const { return **position_; }
        void increment() { ++position_; }
        void decrement() { --position_; }
        bool equal(const key_iterator& other) const { return position_ == other.position_; }
        Keys::const_iterator position_;
    };

    // Members of a history item.
    static const std::string KEY_NUMBER;        // "key_number"
    static const std::string KEY_PRODUCT_NAME;  // "key_product_name"
    static const std::string KEY_COOKIE;        // "key_update_cookie"
    static const std::string KEY_KA_URL;        // "key_server_url"
    static const std::string KEY_INSTANCE_ID;   // "instance_id"
    static const std::string KEY_MANAGED_BY;    // "managed_by"
    // The key server a history item refers to when it names none.
    static const std::string DEFAULT_KEY_SERVER_URL;

    // An empty, closed repository with no path.
    Repository();
    // Opens the repository in `path`; with `write` the "info" header is checked first.
    Repository(const std::string& path, bool write);
    // The same, as a new view that takes over what `previous` has read: the keys of documents
    // whose text is unchanged, and its index when the index file still holds the text it was
    // read from or written as. `previous` is closed first, so that two views never take
    // memory at once.
    Repository(const std::string& path, bool write, Repository& previous);
    virtual ~Repository();

    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;

    virtual std::string getProductName() const;
    // Checks that DIR/"info" begins with the repository header.
    virtual void read_info();

    // Opening (reading pass under the shared lock, repeated under the exclusive lock when the
    // index must be repaired).
    void open(bool write);
    // Reads the key `id` (ids compare as in getKeyById) from the index and the one document
    // its entry names, under the shared lock, writing nothing: the view then holds the index
    // and that key alone. Null when the index cannot vouch for the key as a reading pass would
    // find it: no entry for the id or more than one, an entry without
    // a readable document, a document holding another key or product, an instance file the
    // key may not have, an item of that id still in the history, a change cut short. The
    // caller then opens the repository, which reads every document and repairs the index.
    KeyPtr lookupKey(const std::string& id);
    // Opens as open(false) does, but writes nothing, not even a repair: where the index needs
    // one, the pass reconciles it in memory only, under the shared lock, so the view is what a
    // repairing opening would find. A change cut short is left to the next opening for
    // writing, and the view shows the files as they are. For previews of a change.
    void openWithoutWriting();
    // Empties the view and forgets the parsed documents.
    void close();
    void setPath(const std::string& path);
    const std::string& getPath() const { return path; }
    // The repository directory as this repository reaches it: opened anew by every opening
    // and change, and everything inside is reached through it without following a link.
    const Directory& root() const;
    boost::filesystem::path get_subpath(const boost::filesystem::path& relative) const;
    // Reads a key document as the repository does (its instance id from "instances").
    KeyPtr readKey(const boost::filesystem::path& file);

    // Lookups. Ids compare equal when they are equal without their dots.
    KeyPtr getKeyById(const std::string& id) const;
    std::size_t get_key_by_id(const std::string& id) const;
    KeyPtr getKeyByProduct(const std::string& product) const;
    KeyPtr getKeyByInstance(const std::string& instanceId) const;
    KeyPtr getStubByProduct(const std::string& product, const std::string& unused) const;
    std::pair<key_iterator, key_iterator> getAllKeys() const;

    std::string getNewInstance(const std::string& product) const;
    std::string getProductVersion(const std::string& product, const std::string& instanceId) const;
    DateTime getActiveKeyUpdateTime(const std::string& id) const;

    // The history of removed keys, newest first.
    std::size_t getHistorySize() const;
    XmlRpcValue get_history_item(std::size_t index) const;
    std::string getHistoryItemInstanceID(std::size_t index) const;
    std::string getHistoryItemManagedBy(std::size_t index) const;
    std::string getHistoryItemKaUrl(std::size_t index) const;
    // The text of the item's backup copy; empty when there is none or it cannot be read.
    std::string getHistoryItemData(std::size_t index) const;

    // Changes. A failed change leaves the files as they were before it (after the refresh).
    void insertKey(const std::string& text, bool keepBackup, const std::string& instanceId);
    // Installs `text` in place of the key `id` and of nothing else: ExKeyNotFound when `id` is
    // not installed, ExReplaceRefused when the new key would also replace another key.
    void replaceKey(const std::string& id, const std::string& text, bool keepBackup,
                    const std::string& instanceId);
    void removeKey(const std::string& id, bool keepBackup);
    void replaceAllKeys(const std::list<std::string>& texts);
    void modifyUpdateTime(const std::string& id, const DateTime& time);
    // Clears the backups and instance links of history items of the key server at `address`.
    void cleanupHistory(const std::string& address);
    void runInstallHandlers(const Key& key);

    const Keys& getKeys() const { return keys; }
    // The files of "keys" that the last reading pass left out, with the reason: not a regular
    // file (a link, a FIFO), or not a usable key document.
    const std::vector<std::pair<std::string, std::string>>& getSkippedDocuments() const {
        return skipped_;
    }
    // The index as the last reading pass or change left it; getRegistry is a copy of it in
    // xmlrpc-c's form.
    const xmlrpc_util::IndexValue& getIndex() const { return registry; }
    XmlRpcValue getRegistry() const;
    HandlerErrors& getHandlerErrors() { return handlerErrors; }
    HandlerList& getHandlers() { return handlers; }

  private:
    void init();
    const Directory& instancesDir() const;
    // The directory of the repository lock; FilesystemError "Cannot create" naming the lock
    // file when it cannot be opened.
    Directory lockDirectory() const;
    const xmlrpc_util::IndexValue& historyItem(std::size_t index) const;
    void reopen();
    // One reading pass: reads the index and every document of "keys" and reconciles them in
    // memory. It never writes: without `write` it raises ExRepositoryRequiresWrite where the
    // index or the directory would have to change; with it the caller writes the index.
    void readingPass(bool write);
    // The pass's steps: a change cut short finished or undone (`write`) and the index loaded and
    // checked; every document of "keys" read; the index's entries without a document kept as
    // keys where they are usable and conflict with none.
    void recoverAndLoadIndex(bool write);
    void readKeyDocuments(bool write);
    void keepIndexOnlyEntries(bool write);
    // A reading pass followed by the index write.
    void open_unsafe(bool write);
    // Adds a read key to the view and its entry to the index. `history`, when given, tells
    // which key numbers the index's history may hold.
    void add_file(const KeyPtr& key, bool touch, bool write,
                  const HistoryNumbers* history = nullptr);
    void save_registry();
    // The index as its file holds it.
    std::string indexText() const;
    // Replaces the index file by `text`; false when the directory could not be flushed after
    // the rename (the index is replaced, but a power loss could still undo it).
    bool writeIndex(const std::string& text);
    // Empties the index and the keys, keeping the parsed documents for the next pass.
    void clearView();
    // Sets `registry` from the index file: parsed, or as it is when the file holds the text it
    // was read from or written as.
    void loadIndex();
    // Reads a document of "keys" in a reading pass: the key of an earlier pass when the file
    // still holds the text it was parsed from and its instance id is the same, else a new one.
    // A file whose stamp is unchanged since that pass is not read again.
    KeyPtr readDocument(const Directory& keysDir, const std::string& name);
    // Keeps only the earlier keys of the named documents.
    void forgetDocumentsExcept(const std::unordered_set<std::string>& names);
    // The content of the key's instance file, empty when there is none; ExMultiple when the key
    // allows one instance only and has a file.
    std::string instanceIdOf(const Key& key) const;
    // The index's "active" struct, added when it is missing.
    xmlrpc_util::IndexValue& activeStruct(bool write);

    // Steps of a change, with the exclusive lock held.
    // The position of `id` for a change; when there is none, the index that the change's
    // reading pass refreshed is still written, as an opening would have written it.
    std::size_t positionForChange(const std::string& id);
    void move_key_to_history(const Key& key, const std::string& backupName, bool noBackup);
    void remove_key(std::size_t position, bool keepBackup);
    void remove_key_io(const Key& key, bool keepBackup);
    // insertKey and replaceKey: with `replacing`, the only key the new one may replace.
    void insert(const std::string& text, bool keepBackup, const std::string& instanceId,
                const std::string* replacing);
    void insert_key_insert(const std::string& text, const KeyPtr& key,
                           const std::string& instanceId);
    void clear_history_items(const std::string& address);
    // Runs the steps of a change with its file steps staged in `changes_`, then writes its
    // intent record and the index, and finishes the steps; a failure before the index is
    // written undoes them (and reads the view again).
    template <typename Change>
    void changeFiles(Change change);
    void reloadAfterFailure();
    // Removes `name` from the repository's directory `dir`: at once, or, during a change, once
    // the change is written.
    void removeAfterCommit(const char* dir, const std::string& name);
    template <typename Notice>
    void notifyHandlers(Notice notice);

    Keys keys;
    std::string path;
    mutable Directory dir_;
    // "instances" in dir_, opened once for all the keys of a pass.
    mutable Directory instances_;
    // The names in "instances" while a reading pass reads its documents, null otherwise.
    const std::unordered_set<std::string>* listedInstances_ = nullptr;
    std::vector<std::pair<std::string, std::string>> skipped_;
    xmlrpc_util::IndexValue registry;
    // The text of the index file that `registry` is the value of, when indexKnown_: what this
    // repository last read, or wrote, while nothing changed `registry` since. A change clears
    // it before it changes `registry`.
    std::string indexText_;
    bool indexKnown_ = false;
    // Set while openWithoutWriting reads: the pass touches nothing on disk.
    bool inMemoryOnly_ = false;
    // False when the last index text written reads back as another value (a carriage return
    // in a key's text is stored as a line feed).
    mutable bool indexExact_ = true;  // set by indexText
    KeyReader reader;
    HandlerErrors handlerErrors;
    HandlerList handlers;

    // The keys of the documents read by the last reading pass, by file name, with the stamp of
    // the file each was read from. They are shared with `keys` and never changed once read.
    struct KnownDocument {
        KeyPtr key;
        FileStamp stamp;
    };
    std::unordered_map<std::string, KnownDocument> documents_;
    // The file steps of the change in progress; set by changeFiles alone, null outside a change.
    FileChanges* changes_ = nullptr;
};

}  // namespace key
}  // namespace velmora
