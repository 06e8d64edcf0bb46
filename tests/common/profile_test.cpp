/*
 * Tests the INI helpers: profileRead looks up a key in a section, matching names without regard to
 * case and falling back to a default; profileWrite changes, adds or removes one key and replaces
 * the file whole; profileWriteText makes the same edit on text in memory; profileSection lists a
 * section's pairs. Each test writes an INI file into a fresh TempDir, calls a helper and compares
 * the exact bytes read back, and for writes also the mode bits, owner, inode and folder contents.
 * textToInt is checked against atoi-like parsing.
 */
#include "common/profile.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace raven {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(ProfileRead, NamesAreCaseInsensitiveAndDefaultsFillGaps) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    // A comment, a padded key and value, a quoted value, an empty value and the same key in
    // another section, so each lookup below checks one rule.
    writeFile(ini, "; comment\r\n[SYS]\r\n Port_HTTP = 8080 \r\nquoted=\"a b\"\r\nempty=\r\n[other]\r\nport_http=1\r\n");
    EXPECT_EQ(profileRead(ini, "sys", "port_http", "80"), "8080");
    EXPECT_EQ(profileRead(ini, "Sys", "QUOTED"), "a b");
    // An empty value is still a value: the default is used only when the key is absent.
    EXPECT_EQ(profileRead(ini, "sys", "empty", "d"), "");
    EXPECT_EQ(profileRead(ini, "sys", "missing", "d"), "d");
    // A missing section and a missing file both give the default.
    EXPECT_EQ(profileRead(ini, "nosection", "port_http", "d"), "d");
    EXPECT_EQ(profileRead(dir.file("absent.ini"), "sys", "port_http", "80"), "80");
}

TEST(ProfileRead, SeesEditsMadeBetweenCalls) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    writeFile(ini, "[sys]\r\nk=1\r\n");
    EXPECT_EQ(profileRead(ini, "sys", "k"), "1");
    writeFile(ini, "[sys]\r\nk=2\r\n");
    // The second read sees the rewritten file, so nothing is cached between calls.
    EXPECT_EQ(profileRead(ini, "sys", "k"), "2");
}

TEST(ProfileWrite, KeepsEveryOtherLine) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    writeFile(ini, "; keep me\r\n[sys]\r\nport_http=80\r\n\r\n[plugOn]\r\nA=1\r\n\r\n");

    // The key is written in the case the call gives (A becomes a), and every other line, blank
    // ones included, stays byte for byte.
    ASSERT_TRUE(profileWrite(ini, "PLUGON", "a", "0"));  // existing key, other case
    EXPECT_EQ(readFile(ini), "; keep me\r\n[sys]\r\nport_http=80\r\n\r\n[plugOn]\r\na=0\r\n\r\n");

    // A new key goes after the section's last key, before the blank line that follows it.
    ASSERT_TRUE(profileWrite(ini, "sys", "port_https", "443"));  // new key after the last one
    EXPECT_EQ(readFile(ini), "; keep me\r\n[sys]\r\nport_http=80\r\nport_https=443\r\n\r\n[plugOn]\r\na=0\r\n\r\n");

    ASSERT_TRUE(profileWrite(ini, "sys", "port_http", std::nullopt));  // removal
    EXPECT_EQ(profileRead(ini, "sys", "port_http", "gone"), "gone");
    EXPECT_EQ(profileRead(ini, "sys", "port_https"), "443");
}

TEST(ProfileWrite, CreatesFileAndSectionWithCrLf) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    // A missing file is created holding only the section and the key, with CRLF ends.
    ASSERT_TRUE(profileWrite(ini, "plugOn", "Linkwisp", "1"));
    EXPECT_EQ(readFile(ini), "[plugOn]\r\nLinkwisp=1\r\n");
    writeFile(ini, "[sys]\r\nx=1");  // last line without an end
    ASSERT_TRUE(profileWrite(ini, "plugOn", "B", "0"));
    // The unended last line gets a CRLF first, so the new section starts on a line of its own.
    EXPECT_EQ(readFile(ini), "[sys]\r\nx=1\r\n[plugOn]\r\nB=0\r\n");
    // profileWrite returns false when the file's folder does not exist.
    EXPECT_FALSE(profileWrite(dir.file("no/such/dir/config.ini"), "s", "k", "v"));
}

TEST(ProfileWrite, AddedLinesTakeTheFileLineEnds) {
    struct Case {
        const char *before;
        const char *section;
        const char *after;
    };
    const Case cases[] = {
        {"[sys]\nport_http=80\n", "plugOn", "[sys]\nport_http=80\n[plugOn]\nLinkwisp=1\n"},
        {"[sys]\nport_http=80", "plugOn", "[sys]\nport_http=80\n[plugOn]\nLinkwisp=1\n"},
        {"[plugOn]\nA=1\n\n[sys]\n", "plugOn", "[plugOn]\nA=1\nLinkwisp=1\n\n[sys]\n"},
        {"[plugOn]\r\nA=1\r\n", "plugOn", "[plugOn]\r\nA=1\r\nLinkwisp=1\r\n"},
        {"", "plugOn", "[plugOn]\r\nLinkwisp=1\r\n"},
    };
    // LF text gets LF lines, CRLF text gets CRLF, empty text gets CRLF, a missing final end is
    // added first, and a new key goes before the blank line ending its section.
    for (const Case &c : cases)
        EXPECT_EQ(profileWriteText(c.before, c.section, "Linkwisp", "1"), c.after) << c.before;
}

mode_t modeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The file may hold key passwords: a write keeps it as private as it was.
TEST(ProfileWrite, KeepsModeAndOwnerAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    // 0604 gives others read without group read, so the check shows the exact bits are copied, not
    // a fixed private mode.
    for (mode_t mode : {0600, 0640, 0604}) {
        writeFile(ini, "[plugOn]\r\nA=1\r\n");
        ASSERT_EQ(::chmod(ini.c_str(), mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(ini.c_str(), &before), 0);
        ASSERT_TRUE(profileWrite(ini, "plugOn", "A", "0"));
        EXPECT_EQ(readFile(ini), "[plugOn]\r\nA=0\r\n");
        struct stat after {};
        ASSERT_EQ(::stat(ini.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_NE(after.st_ino, before.st_ino);  // replaced whole, not rewritten in place
    }
    // Only config.ini is left, so no temporary file from the replacement remains.
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(ProfileWrite, NewFileIsPrivate) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    // Under umask 022 a new file is still 0600, so group and other read are cleared by
    // profileWrite itself.
    mode_t old = ::umask(022);
    bool written = profileWrite(ini, "plugOn", "A", "1");
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(ini), 0600u);
}

TEST(ProfileWrite, WritesThroughASymbolicLinkToItsTarget) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("real"));
    std::string target = dir.file("real/config.ini");
    writeFile(target, "[plugOn]\r\nA=1\r\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::string link = dir.file("config.ini");
    std::filesystem::create_symlink("real/config.ini", link);  // relative, as operators make them

    // The link stays a link while its target is replaced in its own folder, keeping 0600 and
    // leaving that folder one entry.
    ASSERT_TRUE(profileWrite(link, "plugOn", "A", "0"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(target), "[plugOn]\r\nA=0\r\n");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("real")), {}), 1);

    // A loop of links is refused, not followed for ever.
    std::filesystem::create_symlink("loop-b", dir.file("loop-a"));
    std::filesystem::create_symlink("loop-a", dir.file("loop-b"));
    EXPECT_FALSE(profileWrite(dir.file("loop-a"), "plugOn", "A", "0"));
}

TEST(ProfileSection, ListsKeysInFileOrder) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    writeFile(ini, "[plugOn]\r\nB=0\r\nA=1\r\n[sys]\r\nC=1\r\n");
    // The section name matches without regard to case, and pairs come in file order, not sorted.
    auto entries = profileSection(ini, "plugon");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("B"), std::string("0")));
    EXPECT_EQ(entries[1], std::make_pair(std::string("A"), std::string("1")));
}

TEST(TextToInt, ReadsLeadingDigitsLikeAtoi) {
    struct Case { const char *text; int want; };
    // 99999999999 overflows int and is clamped to 2147483647; "12abc" stops at the first non-digit
    // and "abc" gives 0.
    const Case cases[] = {{"30", 30}, {" 8 ", 8}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"-5", -5},
                          {"99999999999", 2147483647}};
    for (const Case &c : cases) EXPECT_EQ(textToInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace raven
