// The legacy line format: what it reads and the errors that name the line.
#include "key/additional_key.h"

#include <gtest/gtest.h>

#include "key/key_reader.h"
#include "tests/generators.h"

namespace velmora {
namespace key {
namespace {

// The expected error texts below spell this namespace out as "qvkey:core", so a change of its
// value breaks them too.
const std::string kCore = core_namespace_uri;

// Each line passed in must end with its own line break, since the end marker follows directly and
// would otherwise join the last value.
std::string additional(const std::string& lines) {
    return "-----BEGIN TARNEL ADDITIONAL KEY-----\n" + lines +
           "-----END TARNEL ADDITIONAL KEY-----\n";
}

// Reads through KeyReader, not AdditionalKeyReader, so these tests cover the choice of format as
// well as the parsing. The second argument comes back from getFileName().
KeyPtr read(const std::string& text) { return KeyReader().fromString(text, "keyXXadd"); }

// Reduces a failed read to its message, so the exception's type is lost and a test that cares
// about the type must read again. A text that reads without trouble gives "no error", which then
// shows up as the mismatch.
std::string readError(const std::string& text) {
    try {
        read(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: where char is signed, a byte from 0x80 up would be negative and
    // c >> 4 would index before the table. As an example, '|' is 0x7c and becomes "7c".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(AdditionalKeyTest, ReadsTheDocumentedExample) {
    const KeyPtr key = read(testing::docExample("docs/key-formats.md", "additional-full"));
    ASSERT_TRUE(dynamic_cast<AdditionalKey*>(key.get()));
    EXPECT_EQ("TNL.00054321.0002", key->getId());
    EXPECT_EQ("TNL.00054321", key->getNumber());
    EXPECT_EQ("0002", key->getVersion());
    EXPECT_EQ("tarnel-gameserver", key->getProduct());
    // The "version" property is the product's version. getVersion() above is something else, the
    // last part of the key number, here "0002".
    EXPECT_EQ("8.0", key->findProperty(kCore, "version").get<std::string>());
    EXPECT_EQ(Date(2027, 1, 15), key->getUpdateDate());
    EXPECT_EQ(Date(2030, 12, 31), key->findProperty(kCore, "expiration-date").get<Date>());
    EXPECT_EQ(Date(2030, 12, 31), key->findProperty(kCore, "lim_date").get<Date>());
    EXPECT_EQ("pw-91c", key->getUpdateTicket());
    EXPECT_EQ("tarnel-unix", key->getManagedBy());
    EXPECT_EQ(64, key->findProperty(kCore, "max_slots").get<std::int64_t>());
    EXPECT_EQ("keyXXadd", key->getFileName());
    EXPECT_FALSE(key->getMultiple());
    EXPECT_FALSE(key->getTarnelFamily());
    EXPECT_EQ("", key->findProperty(kCore, "key_number").getComment());
}

TEST(AdditionalKeyTest, ReadsTheDocumentedLegacyExample) {
    const KeyPtr key = read(testing::docExample("docs/key-formats.md", "legacy-full"));
    EXPECT_EQ("TNL.00012345.0001", key->getId());
    EXPECT_EQ("tarnel-unix", key->getProduct());
    EXPECT_EQ("tarnel-unix", key->findProperty(kCore, "product").get<std::string>());
    EXPECT_EQ("", key->getManagedBy());
    EXPECT_EQ("u-77", key->getUpdateTicket());
    EXPECT_EQ(NEVER, key->getUpdateDate());
    EXPECT_EQ(Date(2030, 12, 31), key->findProperty(kCore, "expiration-date").get<Date>());
    EXPECT_EQ(50, key->findProperty(kCore, "max_domains").get<std::int64_t>());
}

TEST(AdditionalKeyTest, ValueSyntax) {
    // A complete key by itself, so in the error table below each failure comes from the one line
    // appended to it.
    const std::string base = "key_number='A.0001'\nproduct_name='tarnel-x'\n";
    // The spelling of a value decides its stored type: quotes of either kind make a string, true
    // and false a bool, digits or "unlimited" a 64-bit integer. The name ends at the first "=",
    // which leaves 'x=y' whole.
    const KeyPtr key = read(additional(base + "s='abc'\nd=\"q;t\"\nb=true\nf=false\ni=12\nn=-3\n"
                                              "u=unlimited\neq='x=y'\n"));
    EXPECT_EQ("abc", key->findProperty(kCore, "s").get<std::string>());
    EXPECT_EQ("q;t", key->findProperty(kCore, "d").get<std::string>());
    EXPECT_TRUE(key->findProperty(kCore, "b").get<bool>());
    EXPECT_FALSE(key->findProperty(kCore, "f").get<bool>());
    EXPECT_EQ(12, key->findProperty(kCore, "i").get<std::int64_t>());
    EXPECT_EQ(-3, key->findProperty(kCore, "n").get<std::int64_t>());
    EXPECT_EQ(UNLIMITED, key->findProperty(kCore, "u").get<std::int64_t>());
    EXPECT_EQ("tarnel-x", key->findProperty(kCore, "product_name").get<std::string>());
    EXPECT_EQ("x=y", key->findProperty(kCore, "eq").get<std::string>());

    // A string must close with the quote that opened it, as the last character of the line: a lone
    // quote fails, and so does a carriage return after the closing quote. The date 20300231 passes
    // the range checks (day 31, month 2, year 2030) and is refused only when the date is built. A
    // quoted date is a string, not an integer, hence the bad_get.
    const std::pair<std::string, std::string> errors[] = {
        {"v=abc\n", "bad lexical cast: source type value could not be interpreted as target"},
        {"v='abc\n", "Bad string value \"'abc\""},
        {"v='\n", "Bad string value \"'\""},
        {"v='abc\"\n", "Bad string value \"'abc\"\""},
        {"v='a'\r\n", "Bad string value \"'a'\r\""},
        {"v=\n", "Unable to load key. Invalid key data."},
        {"\n", "Unable to load key. Invalid key data."},
        {"no equals\n", "Unable to load key. Invalid key data."},
        {"lim_date='20301231'\n", "boost::bad_get: failed value get using boost::get"},
        {"key=5\n", "boost::bad_get: failed value get using boost::get"},
        {"key='abc'\n", "Key data is not valid: key is not valid Base64"},
        {"name=5\n", "boost::bad_get: failed value get using boost::get"},
        {"lim_date=20300231\n", "Day of month is not valid for year"},
        {"key_number='B.1'\n",
         "Multiple properties with the same name: ns=\"qvkey:core\", name=\"key_number\""},
    };
    for (const auto& e : errors)
        EXPECT_EQ(e.second, readError(additional(base + e.first))) << e.first;
}

TEST(AdditionalKeyTest, NameMapping) {
    const KeyPtr key = read(
        additional("key_number='A.1'\nproduct_name='tarnel-p'\nproduct_version='1.2'\nlim_date=0\n"
                   "key='aGVsbG8='\nname='unlisted'\nlicense_update_date=20400101\n"));
    // lim_date=0 is the special number for INSTANT, and the extra name expiration-date receives
    // the converted date, not the number.
    EXPECT_EQ(INSTANT, key->findProperty(kCore, "expiration-date").get<Date>());
    EXPECT_EQ("hello", key->findProperty(kCore, "key").get<std::string>());
    EXPECT_EQ("1.2", key->findProperty(kCore, "version").get<std::string>());
    EXPECT_EQ("tarnel-p", key->getProduct());
    // 20400101 is above 20350000, so it reads as NEVER rather than as a day in 2040.
    EXPECT_EQ(NEVER, key->getUpdateDate());
    // The list pins the order as well as the names: properties stay in the order of the lines, and
    // an extra name comes directly after the one it is derived from. name='unlisted' adds no
    // further property.
    std::vector<std::string> names;
    const auto all = key->getAllProperties();
    for (auto it = all.first; it != all.second; ++it) names.push_back(it->getName());
    EXPECT_EQ((std::vector<std::string>{"key_number", "product_name", "product", "product_version",
                                        "version", "lim_date", "expiration-date", "key", "name",
                                        "license_update_date"}),
              names);

    // There is no product_name here: a module name from the table is enough for the key to read.
    EXPECT_EQ(NEVER,
              read(additional("key_number='A.1'\nname='tarnel8-backup'\nlim_date=20400101\n"))
                  ->findProperty(kCore, "lim_date")
                  .get<Date>());
    // An unknown module name is an error only because product_name is absent; 'unlisted' above was
    // accepted beside one.
    EXPECT_EQ("Key is invalid: neither product name nor known module name is found",
              readError(additional("key_number='A.1'\nname='tarnel8-unknown'\n")));
    const KeyPtr module = read(additional("key_number='A.1'\nname='tarnel8-sslcenter'\n"));
    EXPECT_EQ("tarnel-sslcenter", module->getProduct());
    // Adding a module to the table or dropping one means changing this count.
    EXPECT_EQ(18u, details::Tarnel8Modules().size());
}

TEST(AdditionalKeyTest, KeyNumberSplitting) {
    struct Case {
        std::string keyNumber, number, version, id;
        bool withoutDot;
    };
    // The last dot separates number and version, so "A.B.C" gives "A.B" and "C". Without a dot the
    // last four characters are the version: "ABCD0042" gives "ABCD" and "0042", and "0042" leaves
    // an empty number. The id keeps the spelling it was read with.
    const Case cases[] = {
        {"ABC.0042", "ABC", "0042", "ABC.0042", false},
        {"ABCD0042", "ABCD", "0042", "ABCD0042", true},
        {"A.B.C", "A.B", "C", "A.B.C", false},
        {"0042", "", "0042", "0042", true},
    };
    for (const Case& c : cases) {
        const KeyPtr key = read(additional("key_number='" + c.keyNumber + "'\nproduct_name='p'\n"));
        EXPECT_EQ(c.number, key->getNumber());
        EXPECT_EQ(c.version, key->getVersion());
        EXPECT_EQ(c.id, key->getId());
        EXPECT_EQ(c.withoutDot, key->getIdWithoutDot());
    }
    // Three characters and no dot cannot supply the four that the version takes.
    EXPECT_EQ("Key number is too short for a version: \"ABC\"",
              readError(additional("key_number='ABC'\nproduct_name='p'\n")));
    // Read a second time because readError keeps the message but not the exception's type.
    EXPECT_THROW(read(additional("key_number='ABC'\nproduct_name='p'\n")), std::out_of_range);
    EXPECT_EQ("Property not found: ns=\"qvkey:core\", name=\"key_number\"",
              readError(additional("product_name='p'\n")));
}

TEST(AdditionalKeyTest, MarkersAndComments) {
    // Text before the start marker is skipped, the "#" line does no harm, and a bare "--" is
    // enough to end the key.
    EXPECT_EQ("A.1", read("junk -BEGIN TARNEL ADDITIONAL KEY---\n#c=1\nkey_number='A.1'\n"
                          "product_name='p'\n--")
                         ->getId());
    // The key_number line is well formed, but no "--" follows it, so the key is never closed.
    EXPECT_EQ("Unable to load key. Invalid key data.",
              readError("-BEGIN TARNEL ADDITIONAL KEY---\nkey_number='A.1'\n"));
    // Without "--" and a line break it is taken for the legacy form.
    EXPECT_EQ("Legacy key data is not valid",
              readError("-BEGIN TARNEL ADDITIONAL KEY- no end of line"));
}

TEST(AdditionalKeyTest, LegacyFormDetection) {
    AdditionalKeyReader reader;
    // Fifty digits stand for 25 bytes, the shortest legacy form. The run of digits must also be
    // even: 49 and 51 fail, 50 and 52 pass, in either case of letter. Other characters after a
    // long enough run do not prevent detection.
    const std::string digits50(50, 'a');
    EXPECT_FALSE(reader.testFormat(std::string(49, 'a')));
    EXPECT_FALSE(reader.testFormat(std::string(51, 'A')));
    EXPECT_TRUE(reader.testFormat(digits50));
    EXPECT_TRUE(reader.testFormat(std::string(52, 'F')));
    EXPECT_TRUE(reader.testFormat(digits50 + "zz"));
    EXPECT_FALSE(reader.testFormat(std::string(49, 'a') + "g"));
    EXPECT_TRUE(reader.testFormat("x -BEGIN TARNEL ADDITIONAL KEY- y"));
    // The two messages tell the stages apart: 49 digits are claimed by no format, while the second
    // text is detected as legacy and fails only when its content is decoded.
    EXPECT_EQ("Unknown key format", readError(std::string(49, 'a')));
    EXPECT_EQ("Legacy key data is not valid", readError(digits50 + "zz"));
}

TEST(AdditionalKeyTest, LegacyStatements) {
    // Padded with blanks to the 25 bytes that the hexadecimal form needs at least.
    const auto legacy = [](const std::string& number, const std::string& text) {
        std::string bytes = number + "|" + text;
        // "AB.1|<?php $a=1;" has 16 bytes and gets 9 blanks. Unpadded, its 32 digits would miss
        // detection and the read would fail with "Unknown key format" instead of the error under
        // test.
        if (bytes.size() < 25) bytes.append(25 - bytes.size(), ' ');
        return hex(bytes);
    };
    // The key number comes from the text before "|", not from an assignment. A semicolon inside
    // quotes does not end the statement, and the blank between two statements is optional.
    const KeyPtr key = read(legacy("AB.CDEF", "<?php $a='x;y'; $b=5;$c=true; ?>"));
    EXPECT_EQ("AB.CDEF", key->getId());
    EXPECT_EQ("x;y", key->findProperty(kCore, "a").get<std::string>());
    EXPECT_EQ(5, key->findProperty(kCore, "b").get<std::int64_t>());
    EXPECT_TRUE(key->findProperty(kCore, "c").get<bool>());

    // The envelope is checked before the statements: a missing "|", an empty number, a quote in
    // the number or a start other than "<?php" gives the legacy message. An unclosed quote, or a
    // name without "=", fails later as invalid key data. The number is itself stored as
    // key_number, so assigning $key_number makes a duplicate.
    const std::pair<std::string, std::string> errors[] = {
        {legacy("AB.1", "<?php $a='x; ?>"), "Unable to load key. Invalid key data."},
        // Only the exact shape $name=value; reads: a blank ends the name, and the value is
        // then everything after the blank.
        {legacy("AB.1", "<?php $a = 'x'; ?>"),
         "bad lexical cast: source type value could not be interpreted as target"},
        {legacy("AB.1", "<?php $a; ?>"), "Unable to load key. Invalid key data."},
        {legacy("AB.1", "<?php $abc"), "Unable to load key. Invalid key data."},
        {legacy("AB'1", "<?php $a=1;"), "Legacy key data is not valid"},
        {legacy("", "<?php $a=1;"), "Legacy key data is not valid"},
        {legacy("AB.1", "<?xml $a=1;"), "Legacy key data is not valid"},
        {hex("no separator here at all, just text......"), "Legacy key data is not valid"},
        {legacy("AB.1", "<?php $a=1; $key_number='X.2';"),
         "Multiple properties with the same name: ns=\"qvkey:core\", name=\"key_number\""},
    };
    for (const auto& e : errors) EXPECT_EQ(e.second, readError(e.first)) << e.first;
}

}  // namespace
}  // namespace key
}  // namespace velmora
