// The conflict rule and product families, and the key index against the pairwise rule.
#include "key/key_conflicts.h"

#include <gtest/gtest.h>

#include "key/key_reader.h"
#include "tests/generators.h"

namespace velmora {
namespace key {
namespace {

// Runs generated XML through the real reader, so the fields compared are the ones parsing yields.
// The instance id is set afterwards, as the repository does it, and must be in place before the
// key is used.
KeyPtr keyOf(const std::string& number, const std::string& product, bool multiple,
             const std::string& instance = "", const std::string& file = "") {
    KeyPtr key = KeyReader().fromString(
        testing::xmlKeyText(testing::keySpec(number, product, multiple)), file);
    key->instanceId = instance;
    return key;
}

TEST(KeyConflictsTest, TheConflictRule) {
    // Rows vary one condition at a time; the two "same document" rows, for instance, differ only
    // in `byFileName`. Rows that name no file pass an empty one for both keys, which has no effect
    // while `byFileName` is false.
    const struct {
        const char* what;
        KeyPtr existing, other;
        bool byFileName, conflicts;
    } cases[] = {
        {"same single-instance product", keyOf("A.1", "vexa-unix", false),
         keyOf("B.1", "vexa-unix", false), false, true},
        {"same product, several instances, other numbers", keyOf("A.1", "vexa-unix", true, "i1"),
         keyOf("B.1", "vexa-unix", true, "i2"), false, false},
        {"several instances, same number", keyOf("A.1", "vexa-unix", true, "i1"),
         keyOf("A.1", "vexa-unix", true, "i2"), false, true},
        {"several instances, same instance", keyOf("A.1", "vexa-unix", true, "i1"),
         keyOf("B.1", "vexa-unix", true, "i1"), false, true},
        {"several instances, both without instance", keyOf("A.1", "vexa-unix", true),
         keyOf("B.1", "vexa-unix", true), false, false},
        {"a family pair", keyOf("A.1", "tarnel-win", false), keyOf("B.1", "tarnel-unified", false),
         false, true},
        {"not a family pair", keyOf("A.1", "tarnel-win", false),
         keyOf("B.1", "vexa-unified", false), false, false},
        {"same document", keyOf("A.1", "vexa-unix", true, "", "keyX"),
         keyOf("B.1", "vexa-win", true, "", "keyX"), true, true},
        {"same document, not asked", keyOf("A.1", "vexa-unix", true, "", "keyX"),
         keyOf("B.1", "vexa-win", true, "", "keyX"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.conflicts, isKeyConflicts(*c.existing, *c.other, c.byFileName)) << c.what;
        // The index has no switch for file names and always compares them. Rows that don't ask for
        // that would meet their two equal file names there and report a conflict the rule does
        // not.
        if (!c.byFileName) continue;
        KeyIndex index;
        index.add(*c.existing);
        EXPECT_EQ(c.conflicts, index.conflictsWith(*c.other)) << c.what;
    }
}

TEST(KeyConflictsTest, TheIndexAnswersAsTheRuleDoes) {
    const KeyPtr keys[] = {keyOf("A.1", "vexa-unix", true, "i1", "k1"),
                           keyOf("B.1", "tarnel-win", false, "", "k2")};
    KeyIndex index;
    for (const KeyPtr& key : keys) index.add(*key);
    // The generated keys have version "0001", so the first id is "A.1.0001". The lookup ignores
    // dots, which is why "A10001" finds the same key.
    EXPECT_TRUE(index.hasId("A.1.0001"));
    EXPECT_TRUE(index.hasId("A10001"));
    EXPECT_FALSE(index.hasId("A.2.0001"));
    // In order: the same product and instance "i1" conflict; instance "i9" with another number
    // does not; "tarnel-unified" meets "tarnel-win" as a family; an unrelated product conflicts
    // through file "k1"; the last shares nothing. Both answers thus occur, and each route through
    // conflictsWith is taken.
    const KeyPtr others[] = {keyOf("C.1", "vexa-unix", true, "i1", "k3"),
                             keyOf("C.1", "vexa-unix", true, "i9", "k3"),
                             keyOf("C.1", "tarnel-unified", false, "", "k4"),
                             keyOf("C.1", "ferrow-mobile-win", false, "", "k1"),
                             keyOf("C.1", "ferrow-mobile-win", false, "", "k5")};
    for (const KeyPtr& other : others) {
        bool byRule = false;
        // The expected value is the pairwise rule over all keys, with file names compared because
        // the index does so too. A change to the rule that the index does not follow shows up
        // here.
        for (const KeyPtr& key : keys) byRule = byRule || isKeyConflicts(*key, *other, true);
        EXPECT_EQ(byRule, index.conflictsWith(*other))
            << other->getProduct() << " " << other->getInstanceId() << " " << other->getFileName();
    }
}

}  // namespace
}  // namespace key
}  // namespace velmora
