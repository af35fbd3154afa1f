// The conflict rule and the product families, and the key index that answers it without
// comparing every pair.
#include "key/key_conflicts.h"

namespace velmora {
namespace key {

namespace {

// Each row pairs one platform product with its unified one. Two platform products, such as
// "tarnel-win" and "tarnel-unix", share no row and so do not conflict. isFamilyPair and
// KeyIndex::conflictsWith both read this table, so a new row takes effect in both.
const char* const kFamilies[][2] = {
    {"tarnel-win", "tarnel-unified"},
    {"tarnel-unix", "tarnel-unified"},
    {"vexa-unix", "vexa-unified"},
    {"vexa-win", "vexa-unified"},
    {"ferrow-mobile-win", "ferrow-mobile-unified"},
    {"ferrow-mobile-unix", "ferrow-mobile-unified"},
};

}  // namespace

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

bool isFamilyPair(const std::string& a, const std::string& b) {
    for (const auto& pair : kFamilies) {
        if ((a == pair[0] && b == pair[1]) || (a == pair[1] && b == pair[0])) return true;
    }
    return false;
}

bool isKeyConflicts(const Key& existing, const Key& other, bool byFileName) {
    if (byFileName && existing.getFileName() == other.getFileName()) return true;
    if (existing.getProduct() == other.getProduct()) {
        // Only the flag of `other` counts, so swapping the arguments can change the answer when
        // one key allows several instances and the other does not.
        if (!other.getMultiple()) return true;
        if (existing.getNumber() == other.getNumber()) return true;
        // Two empty instance ids are not a match: keys that have not been given one conflict only
        // by number.
        return !existing.getInstanceId().empty() &&
               existing.getInstanceId() == other.getInstanceId();
    }
    return isFamilyPair(existing.getProduct(), other.getProduct());
}

// The id, file name and product are filed as they are now; a later change to the key is not seen
// by those lookups.
void KeyIndex::add(const Key& key) {
    ids_.insert(withoutDots(key.getId()));
    fileNames_.insert(key.getFileName());
    byProduct_[key.getProduct()].push_back(&key);
}

bool KeyIndex::hasId(const std::string& id) const { return ids_.count(withoutDots(id)) != 0; }

// Gives the answer of isKeyConflicts with `byFileName` true against each added key. Only keys of
// the same product need comparing one by one, because a family conflict depends on the product
// names alone.
bool KeyIndex::conflictsWith(const Key& other) const {
    if (fileNames_.count(other.getFileName())) return true;
    const auto same = byProduct_.find(other.getProduct());
    if (same != byProduct_.end()) {
        for (const Key* existing : same->second) {
            if (isKeyConflicts(*existing, other, true)) return true;
        }
    }
    for (const auto& pair : kFamilies) {
        for (int side = 0; side < 2; ++side) {
            // A product has an entry only once a key was added for it, so count is enough. For
            // "tarnel-unified" this looks up "tarnel-win" in the first row and "tarnel-unix" in
            // the second.
            if (other.getProduct() == pair[side] && byProduct_.count(pair[1 - side])) return true;
        }
    }
    return false;
}

}  // namespace key
}  // namespace velmora
