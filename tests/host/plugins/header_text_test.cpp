#include "host/plugins/header_text.h"
#include "host/plugins/host_services.h"
#include "host/plugins/plugin_table.h"

#include <gtest/gtest.h>

namespace raven {
namespace {

TEST(HeaderText, NamesGetDashesValuesKeepTheirBlanks) {
    HeaderText text = parseHeaderText("Content-Type: text/html\r\nX-My Header:1\r\nno colon here");
    HeaderFields h = text.view();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].name, "Content-Type");
    EXPECT_EQ(h[0].value, " text/html");
    EXPECT_EQ(h[1].name, "X-My-Header");
    EXPECT_EQ(h[1].value, "1");
    // A rewritten name is short enough to sit inside its own string: it must
    // stay where it is when the record moves.
    HeaderText moved = std::move(text);
    EXPECT_EQ(moved.fields[1].name, "X-My-Header");

    EXPECT_TRUE(parseHeaderText("").fields.empty());
    HeaderText oddText = parseHeaderText("\r\nA:b:c\r\n\r\n:v\r\nSet-Cookie:x\r\nSet-Cookie:y\r\n");
    HeaderFields odd = oddText.view();
    ASSERT_EQ(odd.size(), 4u);
    EXPECT_EQ(odd[0].value, "b:c");
    EXPECT_EQ(odd[1].name, "");
    EXPECT_EQ(odd[3].value, "y");  // duplicates kept, in order
}

TEST(AuthUrl, FragmentsAndMatching) {
    struct Case {
        const char *authUrl;
        std::vector<std::string> fragments;
    };
    const Case cases[] = {
        {"", {}},         {"/a", {"/a"}},           {"/a,/b", {"/a", "/b"}},
        {",/a", {"", "/a"}}, {"/a,", {"/a"}},       {"/a,,/b", {"/a", "", "/b"}},
        {",", {""}},
    };
    for (const Case &c : cases) EXPECT_EQ(splitAuthUrl(c.authUrl), c.fragments) << c.authUrl;

    EXPECT_TRUE(fragmentMatches("/a", "/x/a/b"));
    EXPECT_FALSE(fragmentMatches("/A", "/a"));
    EXPECT_TRUE(fragmentMatches("", "/"));
    EXPECT_FALSE(fragmentMatches("", ""));
}

}  // namespace
}  // namespace raven
