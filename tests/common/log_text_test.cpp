#include "common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace raven {
namespace {

TEST(LogText, ControlsAreEscapedAndGbkPairsKept) {
    struct Case {
        std::string in;
        bool keepBreaks;
        std::string want;
    };
    const Case cases[] = {
        {"plain text", false, "plain text"},
        {"\x1b]0;owned\x07", false, "\\x1b]0;owned\\x07"},
        {"tab\tstays", false, "tab\tstays"},
        {"del\x7f", false, "del\\x7f"},
        {std::string("zero\0byte", 9), false, "zero\\x00byte"},
        {"a\r\nb\nc", true, "a\r\nb\nc"},               // the host's own line breaks
        {"a\r\nb\nc", false, "a\\x0d\\x0ab\\x0ac"},    // one value stays on one line
        {"lone\rcr", true, "lone\\x0dcr"},              // a lone CR would overwrite the line
        {"\xD6\xD0\xCE\xC4", false, "\xD6\xD0\xCE\xC4"},  // 中文
        {"\x81\x40\x9b\x80", false, "\x81\x40\x9b\x80"},  // C1-range bytes are GBK lead bytes here
        {"\x81\x1b", false, "\\x81\\x1b"},             // a broken pair: its lead byte alone is a C1 control
        {"\x9b" "31m", false, "\\x9b31m"},             // C1 CSI: a terminal would take it for ESC [
        {"a\x9b", true, "a\\x9b"},                     // alone at the end
        {"\x85 \x8d \x9f", false, "\\x85 \\x8d \\x9f"},  // NEL, RI, APC, each alone
        {"\x9b\x40", false, "\x9b\x40"},               // a whole pair, no control
        {"\xD6" "a", false, "\xD6" "a"},               // a lone byte outside C1 stays
        {"\x80", false, "\x80"},                        // the Euro sign, no control
    };
    for (const Case &c : cases) EXPECT_EQ(escapeControls(c.in, c.keepBreaks), c.want) << c.in;
}

TEST(LogText, LongTextIsCutAtACharacterWithACount) {
    EXPECT_EQ(capLogText("short", 5), "short");
    EXPECT_EQ(capLogText("abcdefgh", 5), "abcde...[3 bytes left out]");
    // "中" is two bytes: the cut never leaves half of it.
    EXPECT_EQ(capLogText("ab\xD6\xD0zz", 3), "ab...[4 bytes left out]");
    std::string big(20 * 1024 * 1024, 'x');
    std::string capped = capLogText(big);
    EXPECT_EQ(capped, std::string(kLoggedValueLimit, 'x') + "...[" + std::to_string(big.size() - kLoggedValueLimit) +
                          " bytes left out]");
}

TEST(LogText, ValueIsCappedBeforeItsEscapes) {
    std::string value(2000, '\n');
    std::string logged = logValue(value);
    EXPECT_EQ(logged.find('\n'), std::string::npos);
    EXPECT_EQ(logged, [] {
        std::string want;
        for (std::size_t i = 0; i < kLoggedValueLimit; ++i) want += "\\x0a";
        return want + "...[976 bytes left out]";
    }());
    EXPECT_EQ(logValue("/x\r\n1\xD8\xAD" "2024"), "/x\\x0d\\x0a1\xD8\xAD" "2024");
}

TEST(LogText, C1ControlsOfUtf8AreEscaped) {
    EXPECT_EQ(escapeC1("a\xC2\x9b" "31mb\xC2\x85"), "a\\u009b31mb\\u0085");
    EXPECT_EQ(escapeC1("\xC2\xA0\xE4\xB8\xAD"), "\xC2\xA0\xE4\xB8\xAD");  // no-break space, 中
}

}  // namespace
}  // namespace raven
