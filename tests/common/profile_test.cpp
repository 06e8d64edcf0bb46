#include "common/profile.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace raven {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(ProfileRead, NamesAreCaseInsensitiveAndDefaultsFillGaps) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    writeFile(ini, "; comment\r\n[SYS]\r\n Port_HTTP = 8080 \r\nquoted=\"a b\"\r\nempty=\r\n[other]\r\nport_http=1\r\n");
    EXPECT_EQ(profileRead(ini, "sys", "port_http", "80"), "8080");
    EXPECT_EQ(profileRead(ini, "Sys", "QUOTED"), "a b");
    EXPECT_EQ(profileRead(ini, "sys", "empty", "d"), "");
    EXPECT_EQ(profileRead(ini, "sys", "missing", "d"), "d");
    EXPECT_EQ(profileRead(ini, "nosection", "port_http", "d"), "d");
    EXPECT_EQ(profileRead(dir.file("absent.ini"), "sys", "port_http", "80"), "80");
}

TEST(ProfileRead, SeesEditsMadeBetweenCalls) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    writeFile(ini, "[sys]\r\nk=1\r\n");
    EXPECT_EQ(profileRead(ini, "sys", "k"), "1");
    writeFile(ini, "[sys]\r\nk=2\r\n");
    EXPECT_EQ(profileRead(ini, "sys", "k"), "2");
}

TEST(ProfileWrite, KeepsEveryOtherLine) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    writeFile(ini, "; keep me\r\n[sys]\r\nport_http=80\r\n\r\n[plugOn]\r\nA=1\r\n\r\n");

    ASSERT_TRUE(profileWrite(ini, "PLUGON", "a", "0"));  // existing key, other case
    EXPECT_EQ(readFile(ini), "; keep me\r\n[sys]\r\nport_http=80\r\n\r\n[plugOn]\r\na=0\r\n\r\n");

    ASSERT_TRUE(profileWrite(ini, "sys", "port_https", "443"));  // new key after the last one
    EXPECT_EQ(readFile(ini), "; keep me\r\n[sys]\r\nport_http=80\r\nport_https=443\r\n\r\n[plugOn]\r\na=0\r\n\r\n");

    ASSERT_TRUE(profileWrite(ini, "sys", "port_http", std::nullopt));  // removal
    EXPECT_EQ(profileRead(ini, "sys", "port_http", "gone"), "gone");
    EXPECT_EQ(profileRead(ini, "sys", "port_https"), "443");
}

TEST(ProfileWrite, CreatesFileAndSectionWithCrLf) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    ASSERT_TRUE(profileWrite(ini, "plugOn", "Linkwisp", "1"));
    EXPECT_EQ(readFile(ini), "[plugOn]\r\nLinkwisp=1\r\n");
    writeFile(ini, "[sys]\r\nx=1");  // last line without an end
    ASSERT_TRUE(profileWrite(ini, "plugOn", "B", "0"));
    EXPECT_EQ(readFile(ini), "[sys]\r\nx=1\r\n[plugOn]\r\nB=0\r\n");
    EXPECT_FALSE(profileWrite(dir.file("no/such/dir/config.ini"), "s", "k", "v"));
}

TEST(ProfileSection, ListsKeysInFileOrder) {
    TempDir dir;
    std::string ini = dir.file("config.ini");
    writeFile(ini, "[plugOn]\r\nB=0\r\nA=1\r\n[sys]\r\nC=1\r\n");
    auto entries = profileSection(ini, "plugon");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("B"), std::string("0")));
    EXPECT_EQ(entries[1], std::make_pair(std::string("A"), std::string("1")));
}

TEST(TextToInt, ReadsLeadingDigitsLikeAtoi) {
    struct Case { const char *text; int want; };
    const Case cases[] = {{"30", 30}, {" 8 ", 8}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"-5", -5},
                          {"99999999999", 2147483647}};
    for (const Case &c : cases) EXPECT_EQ(textToInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace raven
