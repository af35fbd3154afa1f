// qv-keyctl's history commands: the removed keys, one item with its backup copy, and the
// cleanup of a key server's items.
#include <iostream>

#include "key/key.h"
#include "key/key_conflicts.h"
#include "key/key_server_address.h"
#include "key/storable_text.h"
#include "ops/json_writer.h"
#include "tools/keyctl/commands.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace tools {

using key::JsonWriter;
using key::Repository;
namespace xu = xmlrpc_util;

namespace {

// Chooses the cell's kind from the value's XML-RPC type, so a number or a time keeps its own form
// in JSON. A member the item lacks gives the empty cell, which JSON shows as null and the text as
// "-".
Cell memberCell(const XmlRpcValue& item, const std::string& name) {
    if (!item.structHasKey(name)) return Cell();
    const XmlRpcValue value = item.structGetValue(name);
    switch (value.getType()) {
        case XMLRPC_TYPE_STRING:
            return Cell::optional(value.getString());
        case XMLRPC_TYPE_DATETIME:
            return Cell::time(xu::time_from_xmlrpc(value));
        case XMLRPC_TYPE_INT:
            return Cell::number(value.getInt());
        case XMLRPC_TYPE_BOOL:
            return Cell::boolean(value.getBool());
        default:
            // Other types, such as arrays and structs, are serialized and put on one line, since a
            // line break in a cell would split the table row.
            return Cell::string(oneLine(xu::Serialize(value)));
    }
}

// Builds the row shared by the listing and by "history show". The field names must match the
// column names listHistory passes to printTable. "backup" tells whether the item has a "filename"
// member, not what the copy holds.
Record historyRow(const Repository& repository, std::size_t index) {
    const XmlRpcValue item = repository.get_history_item(index);
    Record row;
    row.add("index", Cell::number(static_cast<long long>(index)))
        .add("id", memberCell(item, Repository::KEY_NUMBER))
        .add("product", memberCell(item, Repository::KEY_PRODUCT_NAME))
        .add("removed", memberCell(item, "remove_time"))
        .add("server", memberCell(item, Repository::KEY_KA_URL))
        .add("backup", Cell::boolean(item.structHasKey("filename")))
        .add("instance", memberCell(item, Repository::KEY_INSTANCE_ID))
        .add("managed_by", memberCell(item, Repository::KEY_MANAGED_BY));
    return row;
}

int listHistory(Context& context) {
    const auto repository = openRepository(context, false);
    std::vector<Record> rows;
    for (std::size_t i = 0; i < repository->getHistorySize(); ++i)
        rows.push_back(historyRow(*repository, i));
    printTable(context, rows,
               {"index", "id", "product", "removed", "server", "backup", "instance", "managed_by"});
    return 0;
}

// A history item by position (0 is the newest) or by key id (its newest item).
std::size_t historyIndex(const Repository& repository, const std::string& text) {
    const std::size_t size = repository.getHistorySize();
    // An operand of digits alone, nine at most, is taken as a position and not tried as an id. The
    // length limit keeps the number within what std::stoul can return: 999999999 is the largest.
    // With two items "1" is found, while "2" falls through to the error below.
    if (!text.empty() && text.size() < 10 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        const std::size_t index = static_cast<std::size_t>(std::stoul(text));
        if (index < size) return index;
    } else {
        // The walk starts at the newest item, so the first match is the newest one of that id.
        // Dots are dropped on both sides: "B10001" finds "B.1.0001".
        for (std::size_t i = 0; i < size; ++i) {
            const XmlRpcValue item = repository.get_history_item(i);
            if (item.structHasKey(Repository::KEY_NUMBER) &&
                key::withoutDots(item.structGetValue(Repository::KEY_NUMBER).getString()) ==
                    key::withoutDots(text))
                return i;
        }
    }
    throw std::runtime_error("No history item " + text);
}

int showHistoryItem(Context& context) {
    const auto repository = openRepository(context, false);
    // The position is resolved once; the row, the item and the backup copy are then all taken by
    // it. history() has already checked that args[2] exists.
    const std::size_t index = historyIndex(*repository, context.options.args[2]);
    Record record = historyRow(*repository, index);
    const XmlRpcValue item = repository->get_history_item(index);
    const bool hasBackup = item.structHasKey("filename");
    // The backup copy holds the removed key's update ticket: shown only when asked for.
    const bool shown = hasBackup && context.options.showSecrets;
    const std::string backup = shown ? repository->getHistoryItemData(index) : std::string();
    if (context.options.json) {
        // null stands both for no copy and for a copy not asked for; the row's "backup" field
        // tells the two apart.
        record.add("backup_copy", shown ? Cell::string(backup) : Cell());
        JsonWriter json;
        record.write(json);
        std::cout << json.str() << "\n";
        return 0;
    }
    // The backup is a file the repository's owner can write: never raw to a terminal.
    std::cout << record.text() << "backup copy:"
              << (shown       ? "\n" + escaped(backup)
                  : hasBackup ? std::string(" kept (it holds the update ticket: --show-secrets "
                                            "shows it)\n")
                              : std::string(" none\n"));
    // Ends the output with a line break when the copy has none of its own, so the shell's prompt
    // starts on a new line.
    if (shown && !backup.empty() && backup.back() != '\n') std::cout << "\n";
    return 0;
}

}  // namespace

int history(Context& context) {
    // args[0] is the command itself, so a size of 1 means no operand. This test must come first,
    // as the next one reads args[1].
    if (context.options.args.size() == 1) return listHistory(context);
    if (context.options.args[1] != "show" || context.options.args.size() != 3)
        throw UsageError("history takes no operand, or 'show N' or 'show ID'");
    return showHistoryItem(context);
}

int cleanupHistory(Context& context) {
    const std::string& address = context.options.args[1];
    // Checked before the repository is opened, so a malformed address is a usage error and changes
    // nothing.
    if (!key::isKeyServerAddress(address))
        throw UsageError("not a key server address: '" + address +
                         "' (use scheme://host[:port][/path])");
    const auto repository = openForChange(context);
    long long cleaned = 0;
    // Counted before the cleanup, which drops the very backup copies counted here. An item of this
    // server without a "filename" member is not counted.
    for (std::size_t i = 0; i < repository->getHistorySize(); ++i) {
        const XmlRpcValue item = repository->get_history_item(i);
        if (key::sameKeyServer(repository->getHistoryItemKaUrl(i), address) &&
            item.structHasKey("filename"))
            ++cleaned;
    }
    repository->cleanupHistory(address);
    Record record;
    record.add("result", Cell::string("cleaned"))
        .add("server", Cell::string(address))
        .add("items", Cell::number(cleaned));
    emit(context, record,
         "cleaned " + std::to_string(cleaned) + " history item" + (cleaned == 1 ? "" : "s") +
             " of " + address + " (backup copies and instance files dropped)\n");
    return 0;
}

}  // namespace tools
}  // namespace velmora
