// The run directory as the build stages it: settings in CR LF, and the files
// that hold passwords and key hashes readable by their owner only.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace raven {
namespace {

mode_t modeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every line ends in CR LF: no bare LF, no doubled CR.
void expectCrLfOnly(const std::string &path) {
    std::string text = test::readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool bareLf = text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
        bool bareCr = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
        ASSERT_FALSE(bareLf || bareCr) << path << " byte " << i;
    }
}

TEST(StageDist, SettingsAreCrLfAndSecretsArePrivate) {
    test::TempDir dir;
    const std::string dist = dir.file("dist");
    const std::string command = "umask 022 && '" + std::string(RAVEN_TEST_SOURCE_DIR) + "/scripts/stage-dist.sh' '" +
                                RAVEN_TEST_SOURCE_DIR + "' '" + dist + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    for (const char *file : {"/config.ini", "/plugins/Linkwisp/config.ini"}) {
        expectCrLfOnly(dist + file);
        EXPECT_EQ(modeOf(dist + file), 0600u) << file;
    }
    EXPECT_EQ(modeOf(dist + "/plugins/Linkwisp/data.db"), 0600u);
    EXPECT_EQ(modeOf(dist + "/ssl-cert/server.key"), 0600u);

    // A second staging changes nothing an operator may have edited.
    test::writeFile(dist + "/config.ini", "[sys]\r\nport_http=81\r\n");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(test::readFile(dist + "/config.ini"), "[sys]\r\nport_http=81\r\n");
}

// Files with secrets are private from their first byte, not only once a
// chmod has run: a `chmod` ahead in PATH records each file's mode as the
// staging found it, before the real one changes it.
TEST(StageDist, SecretsAreWrittenPrivateBeforeAnyChmod) {
    test::TempDir dir;
    const std::string dist = dir.file("dist"), shims = dir.file("bin"), seen = dir.file("modes");
    std::filesystem::create_directories(shims);
    test::writeFile(shims + "/chmod",
                    "#!/bin/sh\nfor f; do [ -f \"$f\" ] && stat -c '%a %n' \"$f\" >>'" + seen +
                        "'; done\nexec /bin/chmod \"$@\"\n");
    ::chmod((shims + "/chmod").c_str(), 0755);
    const std::string command = "umask 022 && PATH='" + shims + "':\"$PATH\" '" + std::string(RAVEN_TEST_SOURCE_DIR) +
                                "/scripts/stage-dist.sh' '" + RAVEN_TEST_SOURCE_DIR + "' '" + dist +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string modes = test::readFile(seen);
    const struct {
        const char *file;
    } secrets[] = {{"/config.ini.tmp"}, {"/plugins/Linkwisp/config.ini.tmp"}};
    for (const auto &secret : secrets) {
        const std::string line = " " + dist + secret.file + "\n";
        ASSERT_NE(modes.find(line), std::string::npos) << secret.file << " never met a chmod:\n" << modes;
        EXPECT_NE(modes.find("600" + line), std::string::npos) << secret.file << " was made open:\n" << modes;
    }
}

// Staging again over a run directory never writes over an operator's file:
// all of them in place, or some of them only (real certificates without the
// development CA files beside them, a plug-in folder without its database).
TEST(StageDist, StagingAgainNeverOverwritesAnOperatorsFiles) {
    const std::vector<std::string> all = {
        "config.ini", "plugins/Linkwisp/config.ini", "plugins/Linkwisp/data.db",
        "plugins/Linkwisp/schema-postgresql.sql", "plugins/Linkwisp/web/res-normal.html",
        "plugins/Linkwisp/web/res-creat-success.html", "ssl-cert/server.cer", "ssl-cert/server.key", "ssl-cert/ca.crt",
        "ssl-cert/server2.cer", "ssl-cert/server2.key", "ssl-cert/ca2.crt"};
    struct Case {
        const char *name;
        std::vector<std::string> operators;  // files the operator wrote; the rest are removed before staging again
    };
    const Case cases[] = {
        {"every file", all},
        {"a certificate and key without ca.crt", {"ssl-cert/server.cer", "ssl-cert/server.key"}},
        {"a key alone", {"ssl-cert/server2.key"}},
        {"settings without data.db", {"config.ini", "plugins/Linkwisp/config.ini"}},
    };
    for (const Case &c : cases) {
        test::TempDir dir;
        const std::string dist = dir.file("dist");
        const std::string command = "'" + std::string(RAVEN_TEST_SOURCE_DIR) + "/scripts/stage-dist.sh' '" +
                                    RAVEN_TEST_SOURCE_DIR + "' '" + dist + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
        for (const std::string &file : all) std::filesystem::remove(dist + "/" + file);
        for (const std::string &file : c.operators) test::writeFile(dist + "/" + file, "the operator's " + file);
        std::system(command.c_str());  // may refuse to go on; it must not write over them either way
        for (const std::string &file : c.operators)
            EXPECT_EQ(test::readFile(dist + "/" + file), "the operator's " + file) << c.name << ": " << file;
    }
}

}  // namespace
}  // namespace raven
