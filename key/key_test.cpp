// The key model: fields, properties in document order and by name.
#include "key/key.h"

#include <XmlRpcCpp.h>
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace velmora {
namespace key {
namespace {

// Checks the key model without any document reader: keys are filled in by hand or built from
// XML-RPC records, then queried. The property tests share keyWithProperties, whose repeated
// "limit" entries make order, namespace and uniqueness visible in the results. Later tests cover
// how an id and key number come from the number and version texts, how integers become dates, and
// how UnknownKey divides a name. Failures are compared by their full message, so rewording an
// error means changing it here too.
const std::string kCore = core_namespace_uri;

KeyPtr keyWithProperties() {
    KeyPtr key(new Key);
    auto& props = key->properties;
    props.push_back(KeyProperty(kCore, "product", "the product", std::string("tarnel-unix")));
    // This "limit" is in another namespace and stands before the two core ones, so a lookup that
    // ignored the namespace would find three and return 5 first.
    props.push_back(KeyProperty("urn:other", "limit", "", KeyProperty::Value(std::int64_t(5))));
    props.push_back(KeyProperty(kCore, "limit", "first", KeyProperty::Value(std::int64_t(1))));
    props.push_back(KeyProperty(kCore, "multiple", "", KeyProperty::Value(true)));
    props.push_back(KeyProperty(kCore, "limit", "second", KeyProperty::Value(std::int64_t(2))));
    props.push_back(KeyProperty(kCore, "expires", "", KeyProperty::Value(Date(2024, 2, 29))));
    return key;
}

TEST(KeyPropertyTest, GetReturnsOnlyTheHeldAlternative) {
    const KeyProperty text("ns", "name", "c", std::string("abc"));
    EXPECT_EQ("abc", text.get<std::string>());
    EXPECT_EQ("ns", text.getNamespace());
    EXPECT_EQ("name", text.getName());
    EXPECT_EQ("c", text.getComment());

    // `read` asks a property for a type it does not hold. The value is discarded, since the
    // exception is what counts.
    struct Case {
        KeyProperty property;
        std::function<void(const KeyProperty&)> read;
        std::string message;
    };
    const KeyProperty integer("ns", "limit", "", KeyProperty::Value(std::int64_t(7)));
    const KeyProperty boolean("ns", "multiple", "", KeyProperty::Value(true));
    const KeyProperty date("ns", "update-date", "", KeyProperty::Value(Date(2020, 1, 2)));
    const Case cases[] = {
        {integer, [](const KeyProperty& p) { p.get<bool>(); },
         "KeyProperty::get<>(): Bad cast from Integer to bool for property \"limit\""},
        {boolean, [](const KeyProperty& p) { p.get<std::string>(); },
         "KeyProperty::get<>(): Bad cast from bool to string for property \"multiple\""},
        {date, [](const KeyProperty& p) { p.get<std::string>(); },
         "KeyProperty::get<>(): Bad cast from Date to string for property \"update-date\""},
        {text, [](const KeyProperty& p) { p.get<Date>(); },
         "KeyProperty::get<>(): Bad cast from string to Date for property \"name\""},
        {text, [](const KeyProperty& p) { p.get<std::int64_t>(); },
         "KeyProperty::get<>(): Bad cast from string to Integer for property \"name\""},
    };
    for (const Case& c : cases) {
        try {
            c.read(c.property);
            // Reached when get returned normally, so a missing exception fails the test instead of
            // passing unnoticed.
            ADD_FAILURE() << "no BadCast for " << c.message;
        } catch (const KeyProperty::BadCast& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
    // The same properties still give their values when asked for the type they hold.
    EXPECT_EQ(7, integer.get<std::int64_t>());
    EXPECT_TRUE(boolean.get<bool>());
    EXPECT_EQ(Date(2020, 1, 2), date.get<Date>());
}

TEST(KeyTest, FreshKeyHasDefaults) {
    const Key key;
    // The id is number, dot and version, so two empty texts leave just the dot.
    EXPECT_EQ(".", key.getId());
    EXPECT_EQ(NEVER, key.getUpdateDate());
    EXPECT_FALSE(key.getMultiple());
    EXPECT_FALSE(key.getTarnelFamily());
    const auto all = key.getAllProperties();
    EXPECT_TRUE(all.first == all.second);
}

TEST(KeyTest, FindPropertiesKeepsDocumentOrderAmongEqualNames) {
    const KeyPtr key = keyWithProperties();
    auto range = key->findProperties(kCore, "limit");
    std::vector<std::string> comments;
    for (auto it = range.first; it != range.second; ++it) comments.push_back(it->getComment());
    // The two core entries are not adjacent, as "multiple" stands between them, yet the range
    // yields them together and in document order.
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), comments);

    range = key->findProperties(kCore, "absent");
    // An absent name gives an empty range, not an exception; findProperty is the one that throws.
    EXPECT_TRUE(range.first == range.second);

    // This name is unique within its own namespace, so the two core "limit" entries do not make
    // the lookup ambiguous.
    EXPECT_EQ(5, key->findProperty("urn:other", "limit").get<std::int64_t>());
    EXPECT_EQ("tarnel-unix", key->findProperty(kCore, "product").get<std::string>());
}

TEST(KeyTest, FindPropertyRejectsMissingAndRepeatedNames) {
    const KeyPtr key = keyWithProperties();
    try {
        // findProperty refuses to choose between two matches. Each of the two failures has its own
        // exception type, so a caller can tell a repeated property from a missing one.
        key->findProperty(kCore, "limit");
        ADD_FAILURE();
    } catch (const Key::ExMultiplePropertes& e) {
        EXPECT_EQ(std::string("Multiple properties with the same name: ns=\"qvkey:core\", "
                              "name=\"limit\""),
                  e.what());
    }
    try {
        key->findProperty(kCore, "key-number");
        ADD_FAILURE();
    } catch (const Key::ExNoProperty& e) {
        EXPECT_EQ(std::string("Property not found: ns=\"qvkey:core\", name=\"key-number\""),
                  e.what());
    }
}

TEST(KeyTest, GetAllPropertiesIsDocumentOrder) {
    const KeyPtr key = keyWithProperties();
    std::vector<std::string> names;
    const auto all = key->getAllProperties();
    for (auto it = all.first; it != all.second; ++it) names.push_back(it->getName());
    // The three "limit" entries stay where the document put them and are not grouped, unlike in a
    // lookup by name.
    EXPECT_EQ(
        (std::vector<std::string>{"product", "limit", "limit", "multiple", "limit", "expires"}),
        names);
}

TEST(KeyTest, IdAndKeyNumber) {
    struct Case {
        std::string number, version;
        bool withoutDot;
        std::string id;
        std::uint32_t keyNumber;
    };
    // The key number is read from the text after the dot, or from the whole text when there is
    // none. Leading zeros do not matter, so "00012345" gives 12345. Reading skips a blank and
    // stops at the first letter, so " 42abc" gives 42, and a text without digits gives 0.
    const Case cases[] = {
        {"KEY.00012345", "0001", false, "KEY.00012345.0001", 12345},
        {"00012345", "0001", true, "000123450001", 12345},
        {"KEY.", "0001", false, "KEY..0001", 0},
        {"KEY", "", false, "KEY.", 0},
        {"KEY. 42abc", "x", false, "KEY. 42abc.x", 42},
    };
    for (const Case& c : cases) {
        Key key;
        key.number = c.number;
        key.version = c.version;
        key.idWithoutDot = c.withoutDot;
        EXPECT_EQ(c.id, key.getId());
        EXPECT_EQ(c.keyNumber, key.getKeyNumber()) << c.number;
    }
}

TEST(DateFromIntegerTest, SpecialValuesAndDates) {
    // Dates are written as year, month and day digits, so 20240229 is 29 February 2024. Zero means
    // INSTANT. From 20350001 on, the values tried here mean NEVER, even 20359999, which is no
    // calendar date.
    EXPECT_EQ(INSTANT, details::date_from_integer(0));
    EXPECT_EQ(NEVER, details::date_from_integer(20350001));
    EXPECT_EQ(NEVER, details::date_from_integer(20991231));
    EXPECT_EQ(NEVER, details::date_from_integer(20359999));
    EXPECT_EQ(Date(2024, 2, 29), details::date_from_integer(20240229));
    EXPECT_EQ(Date(1400, 1, 1), details::date_from_integer(14000101));
    // Both special values take part in comparisons: INSTANT sorts before the earliest date used
    // here and NEVER after the latest.
    EXPECT_TRUE(INSTANT < Date(1400, 1, 1));
    EXPECT_TRUE(NEVER > Date(9999, 12, 31));
}

TEST(DateFromIntegerTest, InvalidPartsThrowTheDateMessages) {
    // 20350000 is one below the first NEVER value above, so it is still read as a date and fails
    // on day 0. For -20240101 the remainder by 100 is -1 in C++, and the day is what the message
    // names, although the year is negative too.
    const std::pair<std::int64_t, std::string> cases[] = {
        {20350000, "Day of month value is out of range 1..31"},
        {20240132, "Day of month value is out of range 1..31"},
        {20241301, "Month number is out of range 1..12"},
        {13991231, "Year is out of valid range: 1400..10000"},
        {20230229, "Day of month is not valid for year"},
        {20230431, "Day of month is not valid for year"},
        {-20240101, "Day of month value is out of range 1..31"},
    };
    for (const auto& c : cases) {
        try {
            details::date_from_integer(c.first);
            ADD_FAILURE() << c.first;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.second, e.what()) << c.first;
        }
    }
}

// Builds the XML-RPC struct that UnknownKey reads, so each case lists just the members it needs.
XmlRpcValue record(std::initializer_list<std::pair<const char*, XmlRpcValue>> members) {
    XmlRpcValue value = XmlRpcValue::makeStruct();
    for (const auto& m : members) value.structSetValue(m.first, m.second);
    return value;
}

TEST(UnknownKeyTest, SplitsTheNameAndReadsTheRecord) {
    struct Case {
        std::string name, number, version;
        bool withoutDot;
    };
    // With a dot, the name is divided at the first one, so "A.B.C" gives "A" and "B.C". Without a
    // dot, the last four characters become the version, but the number keeps at least one: "abcde"
    // gives "a" and "bcde", and "abc" gives "a" and "bc". An empty name leaves both empty.
    const Case cases[] = {
        {"ABC.0001", "ABC", "0001", false}, {"ABCDEFGH", "ABCD", "EFGH", true},
        {"abc", "a", "bc", true},           {"abcde", "a", "bcde", true},
        {"A.B.C", "A", "B.C", false},       {"", "", "", true},
    };
    const XmlRpcValue full = record({{"key_product_name", XmlRpcValue::makeString("tarnel-win")},
                                     {"filename", XmlRpcValue::makeString("keyXXab12cd")},
                                     {"key_update_cookie", XmlRpcValue::makeString("t1")}});
    for (const Case& c : cases) {
        const UnknownKey key(c.name, full);
        EXPECT_EQ(c.number, key.getNumber()) << c.name;
        EXPECT_EQ(c.version, key.getVersion()) << c.name;
        EXPECT_EQ(c.withoutDot, key.getIdWithoutDot()) << c.name;
        // Joining the parts again must give back the original name, with or without the dot.
        EXPECT_EQ(c.name, key.getId());
        EXPECT_EQ("tarnel-win", key.getProduct());
        EXPECT_EQ("keyXXab12cd", key.getFileName());
        EXPECT_EQ("t1", key.getUpdateTicket());
        const auto all = key.getAllProperties();
        EXPECT_TRUE(all.first == all.second);
    }
    // The file name and the update cookie are optional members and read as empty when absent. The
    // product name is required, as the next test shows.
    const UnknownKey bare("X.1", record({{"key_product_name", XmlRpcValue::makeString("p")}}));
    EXPECT_EQ("", bare.getFileName());
    EXPECT_EQ("", bare.getUpdateTicket());
}

TEST(UnknownKeyTest, BadRecordsRaiseKeyNotValidWithTheFaultText) {
    // A missing product name and a member of the wrong type both end in ExKeyNotValid. An optional
    // member may be absent, but if present it must be a string.
    const std::pair<XmlRpcValue, std::string> cases[] = {
        {record({}), "No member of struct has key 'key_product_name'"},
        {record({{"key_product_name", XmlRpcValue::makeInt(3)}}),
         "Value of type INT supplied where string type was expected."},
        {record({{"key_product_name", XmlRpcValue::makeString("p")},
                 {"filename", XmlRpcValue::makeBool(true)}}),
         "Value of type BOOL supplied where string type was expected."},
        {record({{"key_product_name", XmlRpcValue::makeString("p")},
                 {"key_update_cookie", XmlRpcValue::makeInt(1)}}),
         "Value of type INT supplied where string type was expected."},
    };
    for (const auto& c : cases) {
        try {
            // The temporary is built for its constructor alone, which is where the record is read
            // and the exception raised.
            UnknownKey("A.1", c.first);
            ADD_FAILURE() << c.second;
        } catch (const ExKeyNotValid& e) {
            EXPECT_EQ(c.second, e.what());
        }
    }
}

}  // namespace
}  // namespace key
}  // namespace velmora
