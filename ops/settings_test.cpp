// The settings file: names, defaults, bounds and the errors that name the line.
#include "ops/settings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/test_util.h"

namespace velmora {
namespace key {
namespace {

TEST(SettingsTest, DefaultsWithoutAFileAndValuesFromOne) {
    const testing::TempDir temp;
    EXPECT_EQ(60, readSettings((temp / "absent.conf").string()).handlerTimeout.count());
    testing::writeText(temp / "a.conf", "# handlers\n\n  handler_timeout = 5   # seconds\n");
    EXPECT_EQ(5, readSettings((temp / "a.conf").string()).handlerTimeout.count());
    const std::string ca = (temp / "test ca.pem").string();
    testing::writeText(ca, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    testing::writeText(temp / "b.conf", "key_server_timeout=7\nkey_server_ca_file = " + ca + "\n");
    const Settings b = readSettings((temp / "b.conf").string());
    EXPECT_EQ(7, b.keyServerTimeout.count());
    EXPECT_EQ(ca, b.keyServerCaFile);
    EXPECT_EQ(60, b.handlerTimeout.count());
}

TEST(SettingsTest, ErrorsNameTheFileAndTheLine) {
    const testing::TempDir temp;
    const std::string file = (temp / "bad.conf").string();
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"handler_timeout = 0\n", ":1: handler_timeout: not whole seconds from 1 to 86400: \"0\""},
        {"# x\nhandler_timeout = 1m\n",
         ":2: handler_timeout: not whole seconds from 1 to 86400: \"1m\""},
        {"handler_timeout = 86401\n",
         ":1: handler_timeout: not whole seconds from 1 to 86400: \"86401\""},
        {"handler_timeout\n", ":1: expected \"name = value\""},
        {"key_server_timeout = -3\n",
         ":1: key_server_timeout: not whole seconds from 1 to 86400: \"-3\""},
        {"metrics_file = qv.prom\n",
         ":1: metrics_file: not an absolute path or \"off\": \"qv.prom\""},
        {"key_server_ca_file = ca.pem\n",
         ":1: key_server_ca_file: not an absolute path: \"ca.pem\""},
        {"\nhandler-timeout = 5\n", ":2: unknown setting \"handler-timeout\""},
        // A NUL would end the path where it is opened: another file than the one written.
        {std::string("key_server_ca_file = /etc/ssl/a\0b.pem\n", 38),
         ":1: the line holds a NUL byte"},
    };
    for (const auto& c : cases) {
        testing::writeText(file, c.text);
        EXPECT_EQ(file + c.message, testing::messageOf([&] { readSettings(file); })) << c.text;
    }
    // What cannot be the settings file is refused, not read as "no settings".
    EXPECT_EQ("Cannot read settings: " + temp.path().string() + ": not a regular file",
              testing::messageOf([&] { readSettings(temp.path().string()); }));
}

// A CA file is refused, naming the settings file and line, when it cannot be read or holds no
// certificate: every key update would fail later, each in words about TLS. Reading the settings
// does not open it; a device is refused without being opened.
TEST(SettingsTest, TheCaFileMustHoldCertificates) {
    const testing::TempDir temp;
    const std::string file = (temp / "qv.conf").string();
    const std::string pem = (temp / "ca.pem").string();
    const auto with = [&](const std::string& ca) {
        testing::writeText(file, "# CAs\nkey_server_ca_file = " + ca + "\n");
        const Settings settings = readSettings(file);
        EXPECT_EQ(ca, settings.keyServerCaFile);
        return testing::messageOf([&] { checkKeyServerCaFile(settings); });
    };
    EXPECT_EQ(file + ":2: key_server_ca_file: cannot read " + pem + ": No such file or directory",
              with(pem));
    EXPECT_EQ(file + ":2: key_server_ca_file: not a regular file: " + temp.path().string(),
              with(temp.path().string()));
    EXPECT_EQ(file + ":2: key_server_ca_file: not a regular file: /dev/ptmx", with("/dev/ptmx"));
    testing::writeText(pem, "not a certificate\n");
    EXPECT_EQ(file + ":2: key_server_ca_file: no PEM certificate in " + pem, with(pem));
    testing::writeText(pem, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ("no error", with(pem));
    EXPECT_EQ("no error", testing::messageOf([] { checkKeyServerCaFile(Settings()); }));
}

// The example the package installs as /etc/qv/qv-engine-kv.conf changes nothing as shipped, and
// each of its commented-out lines, made live, is read as it says: its default, or for the paths
// without a default an example value.
TEST(SettingsTest, TheShippedExampleChangesNothingAndEachLineReads) {
    const std::string example = QV_SOURCE_DIR "/packaging/qv-engine-kv.conf";
    const Settings shipped = readSettings(example);
    EXPECT_EQ(60, shipped.handlerTimeout.count());
    EXPECT_EQ(60, shipped.keyServerTimeout.count());
    EXPECT_EQ("", shipped.keyServerCaFile);
    EXPECT_EQ("", shipped.metricsFile);

    std::string live;
    std::istringstream in(testing::readText(example));
    for (std::string line; std::getline(in, line);) {
        // "#name = value": a setting; "# words": a comment.
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ') line.erase(0, 1);
        live += line + "\n";
    }
    const Settings all = parseSettings(live, example);
    EXPECT_EQ(60, all.handlerTimeout.count());
    EXPECT_EQ(60, all.keyServerTimeout.count());
    EXPECT_EQ("/etc/ssl/certs/tarnel-key-servers.pem", all.keyServerCaFile);
    EXPECT_EQ("/var/lib/prometheus/node-exporter/qv-keys.prom", all.metricsFile);
}

}  // namespace
}  // namespace key
}  // namespace velmora
