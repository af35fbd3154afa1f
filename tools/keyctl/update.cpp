// qv-keyctl's update command, which asks the key servers now, and the handlers command, which
// shows what the handler directory would run.
#include <iostream>

#include "key/handlers.h"
#include "key/storable_text.h"
#include "ops/json_writer.h"
#include "tools/keyctl/commands.h"
#include "update/key_server_client.h"
#include "update/key_update.h"

namespace velmora {
namespace tools {

using key::JsonWriter;
using key::KeyPtr;
using key::Repository;

namespace {

// One key's outcome on one line: "ID: updated to NEW, next check at T", "ID: current, next
// check at T", "ID: revoked: MESSAGE, next check at T", "ID: failed: REASON".
std::string outcomeLine(const key::UpdateOutcome& outcome) {
    using key::UpdateOutcome;
    const std::string next = ", next check at " + Cell::time(outcome.nextCheck).text();
    const std::string said = outcome.message.empty() ? std::string() : " (" + outcome.message + ")";
    std::string line = outcome.id + ": ";
    switch (outcome.kind) {
        case UpdateOutcome::Updated:
            return line + "updated to " + outcome.newId + next + said;
        case UpdateOutcome::Current:
            return line + "current" + next + said;
        case UpdateOutcome::Revoked:
            return line +
                   "revoked: " + (outcome.message.empty() ? "(no message)" : outcome.message) +
                   next;
        case UpdateOutcome::NoServer:
            return line + "skipped: names no key server";
        case UpdateOutcome::Failed:
            break;
    }
    return line + "failed: " + outcome.message;
}

}  // namespace

int updateKeys(Context& context) {
    const bool oneKey = context.options.args.size() == 2;
    if (context.options.all && oneKey) throw UsageError("update takes a key id or --all, not both");
    if (!context.options.all && !oneKey) throw UsageError("update needs a key id or --all");
    becomeRepositoryOwner(context);
    // Checked as the service checks it, as the repository's owner.
    key::checkKeyServerCaFile(context.settings);
    // A dry run changes nothing, not even an index that an opening would repair.
    Repository repository(context.options.repository, !context.options.dryRun);
    std::vector<std::string> ids;
    if (context.options.all) {
        for (const KeyPtr& key : repository.getKeys()) {
            if (!indexOnly(*key)) ids.push_back(key->getId());
        }
    } else {
        ids.push_back(context.options.args[1]);
    }
    key::KeyServerOptions asking;
    asking.timeout = context.settings.keyServerTimeout;
    asking.caFile = context.settings.keyServerCaFile;
    const std::vector<std::string> handlers =
        context.options.dryRun ? handlerNames(repository) : std::vector<std::string>();
    std::vector<key::UpdateOutcome> outcomes;
    bool anyFailed = false;
    for (const std::string& id : ids) {
        outcomes.push_back(key::updateKey(repository, id, asking, context.options.dryRun));
        anyFailed = anyFailed || outcomes.back().kind == key::UpdateOutcome::Failed;
        if (context.options.json) continue;
        std::cout << escaped(oneLine(outcomeLine(outcomes.back()))) << "\n";
        for (const std::string& notice : outcomes.back().notices) {
            for (const std::string& handler : handlers)
                std::cout << "  would tell " << escaped(handler) << ": " << escaped(notice) << "\n";
        }
    }
    collectHandlerWarnings(context, repository);
    if (context.options.json) {
        JsonWriter json;
        json.beginObject().key("dry_run").value(context.options.dryRun).key("keys").beginArray();
        for (const auto& outcome : outcomes) {
            Record record;
            record.add("id", Cell::string(outcome.id))
                .add("outcome", Cell::string(key::outcomeName(outcome.kind)))
                .add("new_id", Cell::optional(outcome.newId))
                .add("next_check", Cell::time(outcome.nextCheck))
                .add("message", Cell::optional(outcome.message));
            json.beginObject();
            record.writeFields(json);
            // What the handlers hear: in a dry run one object per handler that would hear it,
            // as the text says "would tell HANDLER: NOTICE".
            json.key("notices");
            writeNotices(json, outcome.notices, handlers);
            json.endObject();
        }
        json.endArray().key("handlers");
        Cell::strings(handlers).write(json);
        json.key("warnings");
        writeWarnings(json, context);
        std::cout << json.endObject().str() << "\n";
    }
    printWarnings(context);
    return anyFailed ? 1 : 0;
}

// The entries of the handler directory in the order a notice takes them, and what it does
// with each: runs it, skips it without a word, or refuses it with a recorded failure.
int listHandlers(Context& context) {
    // Seen as the notices see it: as the account the handlers run as.
    becomeRepositoryOwner(context);
    const key::Handlers handlers(
        (boost::filesystem::path(context.options.repository) / "restart").string(), nullptr);
    static const char* const kVerdicts[] = {"runs", "skipped", "refused"};
    std::vector<Record> rows;
    for (const key::HandlerEntry& entry : handlers.entries()) {
        Record row;
        row.add("handler", Cell::string("restart/" + key::printableText(entry.name, false)))
            .add("verdict", Cell::string(kVerdicts[entry.verdict]))
            .add("reason", Cell::optional(entry.reason));
        rows.push_back(row);
    }
    printTable(context, rows, {"handler", "verdict", "reason"});
    return 0;
}

}  // namespace tools
}  // namespace velmora
