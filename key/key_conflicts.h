// When two keys conflict (product families, the id rule), and the index of keys the
// reconciliation uses to ask that quickly.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "key/key.h"

namespace velmora {
namespace key {

// The id without its dots: ids compare equal when these are equal.
std::string withoutDots(const std::string& id);
bool idMatches(const Key& key, const std::string& id);

// True for two products of one family ("tarnel-win" and "tarnel-unified", ...): a repository
// holds keys of at most one of them.
bool isFamilyPair(const std::string& a, const std::string& b);

// True when the two keys cannot both be in a repository: the same product (for keys that allow
// several instances: the same number or instance id), a product family pair, or, with
// `byFileName`, the same document.
bool isKeyConflicts(const Key& existing, const Key& other, bool byFileName);

// Answers the reconciliation's questions about the keys registered so far without a scan per
// index entry. The keys must outlive it.
class KeyIndex {
  public:
    void add(const Key& key);
    bool hasId(const std::string& id) const;
    bool conflictsWith(const Key& other) const;

  private:
    std::unordered_set<std::string> ids_;
    std::unordered_set<std::string> fileNames_;
    std::unordered_map<std::string, std::vector<const Key*>> byProduct_;
};

}  // namespace key
}  // namespace velmora
