#include "plugins/linkwisp/form.h"

#include <gtest/gtest.h>

using namespace raven::linkwisp;

TEST(DecodeForm, PlusBeforePercentAndHexInEitherCase) {
    struct Case {
        std::string body, decoded;
    } cases[] = {
        {"a+b", "a b"},
        {"%2B", "+"},                  // an encoded plus stays a plus
        {"%2b%41%e4", "+A\xE4"},
        {"100%", "100%"},              // "%" without two digits stays
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"x%00y", std::string("x\0y", 3)},  // every byte kept, zero bytes too
        {std::string("ab\0cd", 5), std::string("ab\0cd", 5)},
        {"%00", std::string(1, '\0')},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(decodeForm(c.body), c.decoded) << c.body;
}

TEST(FormFields, MiddleFieldsStopAtAmpersandLastFieldRunsToTheEnd) {
    std::string form = decodeForm("param_url=%2Fabc&param_key=k1&param_content=a%26b%3Dc&d");
    EXPECT_EQ(formField(form, "param_url="), "/abc");
    EXPECT_EQ(formField(form, "param_key="), "k1");
    EXPECT_EQ(lastFormField(form, "param_content="), "a&b=c&d");
    EXPECT_EQ(formField(form, "param_missing="), "");
    EXPECT_EQ(lastFormField("param_content=abc--<<endmore", "param_content="), "abc");
    EXPECT_EQ(lastFormField("param_content=", "param_content="), "");
}

TEST(FormFields, AZeroByteStaysInTheValue) {
    std::string form = decodeForm("param_key=k1%00x&param_authKey=CODE%00junk");
    EXPECT_EQ(formField(form, "param_key="), std::string("k1\0x", 4));
    EXPECT_EQ(lastFormField(form, "param_authKey="), std::string("CODE\0junk", 9));
}

TEST(FormFields, AuthKeyPlacedFirstSwallowsTheRest) {
    std::string form = "param_authKey=code&param_url=/a&param_password=p&param_type=creat";
    EXPECT_EQ(lastFormField(form, "param_authKey="), "code&param_url=/a&param_password=p&param_type=creat");
    EXPECT_EQ(formField(form, "param_url="), "/a");
    EXPECT_EQ(formField(form, "param_type="), "");  // not followed by "&"
}

TEST(ShortPath, NormaliseAddsOneSlash) {
    EXPECT_EQ(normalisePath("abc"), "/abc");
    EXPECT_EQ(normalisePath("/abc"), "/abc");
    EXPECT_EQ(normalisePath(""), "/");
}

TEST(ShortPath, RefusesWhatCouldLeaveTheRootOrBreakTheUrl) {
    const std::string chinese = "/\xD6\xD0\xCE\xC4";          // /中文
    const std::string trail5C = "/\x81\x5C" "a";               // GBK pair whose trail byte is 0x5C
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"/abc", true}, {"/a/b/c", true}, {"/a.b", true}, {"/...", true}, {"/a'b", true},
        {chinese, true}, {trail5C, true},
        {"/", false}, {"//a", false}, {"/a/", false}, {"/a//b", false},
        {"/.", false}, {"/..", false}, {"/a/../b", false}, {"/a/./b", false},
        {"/a b", false}, {"/a\tb", false}, {"/a\x7F", false}, {"/a?b", false}, {"/a#b", false},
        {"/a\\b", false}, {"/a%2e", false}, {"/\xA1\xA1", false},  // full-width blank
        {"/\xD6", false},                                          // broken pair
        {"abc", false},
    };
    for (const auto &c : cases) EXPECT_EQ(shortPathAcceptable(c.path), c.ok) << c.path;
}

TEST(ShortPath, EachSegmentPercentEncodedAsUtf8) {
    EXPECT_EQ(encodePathForUrl("/abc/d-e_f.g~"), "/abc/d-e_f.g~");
    EXPECT_EQ(encodePathForUrl("/\xD6\xD0\xCE\xC4/x"), "/%E4%B8%AD%E6%96%87/x");  // /中文/x
    EXPECT_EQ(encodePathForUrl("/a'b<c>&"), "/a%27b%3Cc%3E%26");
    EXPECT_EQ(encodePathForUrl("/\x81\x5C"), "/%E4%B9%97");  // the 0x5C trail byte is no backslash
}

TEST(HtmlEscape, MarkupCharactersOnly) {
    EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(htmlEscape("\xD6\xD0 plain"), "\xD6\xD0 plain");
}
