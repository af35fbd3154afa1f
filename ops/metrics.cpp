// The metrics' names, help texts and labels, and their values from the repository's keys.
#include "ops/metrics.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <sstream>

#include "key/key.h"
#include "key/repository.h"

namespace velmora {
namespace key {

namespace {

// Escapes what would break a quoted label: a quote would end the value, a backslash would start an
// escape and a line break would end the sample. The text a"b becomes a\"b.
std::string labelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The infinities are handled first because they have no finite distance from the epoch. Fractions
// of a second are dropped: 1970-01-02 00:00:00.5 gives 86400.
std::string seconds(const DateTime& time) {
    if (time.is_pos_infinity()) return "+Inf";
    if (time.is_neg_infinity()) return "-Inf";
    static const DateTime epoch(boost::gregorian::date(1970, 1, 1));
    return std::to_string((time - epoch).total_seconds());
}

// The expiration date at 00:00 UTC; the infinities for never and instant.
DateTime expiryOf(const Key& key) {
    const Date date = expirationDate(key);
    if (date.is_pos_infinity()) return TIME_NEVER;
    if (date.is_neg_infinity()) return TIME_INSTANT;
    // The special value left here is not-a-date, which becomes not-a-date-time and makes
    // prometheusText leave the key out.
    return date.is_special() ? DateTime() : DateTime(date);
}

// Writes the header as soon as it is constructed and its samples after it. The format wants all
// lines of a metric together, so a family's samples must be finished before the next Family is
// made. It keeps the stream by reference and the name by pointer; both must outlive it.
class Family {
  public:
    Family(std::ostream& out, const char* name, const char* type, const char* help)
        : out_(out), name_(name) {
        out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    // Labels must arrive already escaped; without any, the braces are left out too, as in
    // "qv_engine_kv_up 1".
    void sample(const std::string& labels, const std::string& value) {
        out_ << name_ << (labels.empty() ? "" : "{" + labels + "}") << " " << value << "\n";
    }

  private:
    std::ostream& out_;
    const char* name_;
};

// Shared by the per-key metrics, so their series carry the same labels and can be matched with one
// another.
std::string keyLabels(const Key& key) {
    return "id=\"" + labelValue(key.getId()) + "\",product=\"" + labelValue(key.getProduct()) +
           "\"";
}

}  // namespace

// Leaves up and repository for the caller to set. Updates are merged by key id: an entry for the
// same id is replaced, others already in the input stay.
void addServiceFacts(MetricsInput& input, const StatusFile& status) {
    input.waiting = status.state == "waiting";
    input.restarts = status.restarts;
    input.handlerFailures = status.handlerFailures;
    for (const auto& entry : status.keyUpdates)
        input.updates[entry.first] = {entry.second.lastSuccess, entry.second.failures};
}

std::string prometheusText(const MetricsInput& input) {
    std::ostringstream out;
    Family(out, "qv_engine_kv_up", "gauge", "Whether the key service runs.")
        .sample("", input.up ? "1" : "0");
    Family(out, "qv_engine_kv_waiting_after_fault", "gauge",
           "Whether the key service waits out its restart delay after a fault.")
        .sample("", input.waiting ? "1" : "0");
    Family(out, "qv_engine_kv_restarts_total", "counter",
           "Restarts of the key service after faults since it started.")
        .sample("", std::to_string(input.restarts));
    Family(out, "qv_engine_kv_handler_failures_total", "counter",
           "Product handler runs that failed since the key service started.")
        .sample("", std::to_string(input.handlerFailures));
    // Without a repository the text ends after the service's own metrics.
    if (!input.repository) return out.str();

    const Repository& repository = *input.repository;
    // A new product starts at 0 in the map, whose order also sorts the output by product.
    std::map<std::string, long> products;
    for (const KeyPtr& key : repository.getKeys()) ++products[key->getProduct()];
    Family byProduct(out, "qv_keys", "gauge", "Active keys by product.");
    for (const auto& product : products)
        byProduct.sample("product=\"" + labelValue(product.first) + "\"",
                         std::to_string(product.second));

    Family(out, "qv_key_documents_unreadable", "gauge",
           "Documents in keys/ that are not keys the service can use: unreadable, malformed or "
           "not regular files.")
        .sample("", std::to_string(repository.getSkippedDocuments().size()));

    Family expiry(out, "qv_key_expiry_timestamp_seconds", "gauge",
                  "When the key expires (its expiration date at 00:00 UTC), as a Unix time.");
    for (const KeyPtr& key : repository.getKeys()) {
        const DateTime time = expiryOf(*key);
        if (!time.is_not_a_date_time()) expiry.sample(keyLabels(*key), seconds(time));
    }
    Family next(out, "qv_key_next_update_timestamp_seconds", "gauge",
                "When the key is next due for an update, as a Unix time.");
    for (const KeyPtr& key : repository.getKeys())
        next.sample(keyLabels(*key), seconds(repository.getActiveKeyUpdateTime(key->getId())));
    Family success(out, "qv_key_last_update_success_timestamp_seconds", "gauge",
                   "When the key's server last answered, as a Unix time.");
    for (const KeyPtr& key : repository.getKeys()) {
        // A key without facts or without an answer so far gets no sample, since there is no time
        // to give.
        const auto facts = input.updates.find(key->getId());
        if (facts != input.updates.end() && !facts->second.lastSuccess.is_not_a_date_time())
            success.sample(keyLabels(*key), seconds(facts->second.lastSuccess));
    }
    Family failures(out, "qv_key_update_failures", "gauge",
                    "Failed update attempts of the key since its server last answered.");
    for (const KeyPtr& key : repository.getKeys()) {
        // A key without facts counts as 0 failures, so unlike the last success this metric has a
        // sample for each active key.
        const auto facts = input.updates.find(key->getId());
        failures.sample(keyLabels(*key),
                        std::to_string(facts == input.updates.end() ? 0 : facts->second.failures));
    }
    return out.str();
}

}  // namespace key
}  // namespace velmora
