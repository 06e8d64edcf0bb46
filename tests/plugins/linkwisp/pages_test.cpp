/*
 * Checks the two page renderers against templates written into a temporary web folder. Each call
 * reads its template fresh and swaps the placeholders for the arguments, turned from GBK into
 * UTF-8 and HTML-escaped. Visitor text that looks like a placeholder is left alone, and a missing
 * template yields an empty page.
 */
#include "plugins/linkwisp/pages.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace raven::linkwisp;
using raven::test::TempDir;

namespace {

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("web"));
        // Each template names a placeholder more than once, so the tests show that every
        // occurrence is replaced, not only the first.
        raven::test::writeFile(dir.file("web/res-normal.html"), "<h1>[res-tips-word-aaaa]</h1><p>[res-fail-reason]</p>[res-tips-word-aaaa]");
        raven::test::writeFile(dir.file("web/res-creat-success.html"), "url=[random-url] key=[random-key] url=[random-url]");
    }
    TempDir dir;
};

}  // namespace

TEST_F(PagesTest, NoticeIsUtf8WithoutTrailingZero) {
    // 操作失败 / 授权码无效！ / 返回, GBK in, UTF-8 out
    std::string page = renderNotice(dir.path(), "\xB2\xD9\xD7\xF7\xCA\xA7\xB0\xDC",
                                    "\xCA\xDA\xC8\xA8\xC2\xEB\xCE\xDE\xD0\xA7\xA3\xA1 ", "http://x/form?a=1&b=2",
                                    "\xB7\xB5\xBB\xD8");
    // The back link follows the reason text inside the reason placeholder, and the & in its URL is
    // written as &amp;.
    EXPECT_EQ(page,
              "<h1>\xE6\x93\x8D\xE4\xBD\x9C\xE5\xA4\xB1\xE8\xB4\xA5</h1><p>\xE6\x8E\x88\xE6\x9D\x83\xE7\xA0\x81"
              "\xE6\x97\xA0\xE6\x95\x88\xEF\xBC\x81 <a href=\"http://x/form?a=1&amp;b=2\">\xE8\xBF\x94\xE5\x9B\x9E</a></p>"
              "\xE6\x93\x8D\xE4\xBD\x9C\xE5\xA4\xB1\xE8\xB4\xA5");
    EXPECT_EQ(page.find('\0'), std::string::npos);
}

TEST_F(PagesTest, CreatedShowsThePathAndKeyEscaped) {
    EXPECT_EQ(renderCreated(dir.path(), "/\xD6\xD0", "k<1>"), "url=/\xE4\xB8\xAD key=k&lt;1&gt; url=/\xE4\xB8\xAD");
}

TEST_F(PagesTest, VisitorTextIsNeverTakenForAPlaceholder) {
    // The path is put in as written: replaced text is not scanned again for placeholders.
    EXPECT_EQ(renderCreated(dir.path(), "/[random-key]", "k"), "url=/[random-key] key=k url=/[random-key]");
    raven::test::writeFile(dir.file("web/res-normal.html"), "[res-fail-reason]");
    EXPECT_EQ(renderNotice(dir.path(), "h", "r ", "/[word]", "w"), "r <a href=\"/[word]\">w</a>");
}

TEST_F(PagesTest, EditedTemplateShowsAtOnceMissingOneGivesEmptyPage) {
    raven::test::writeFile(dir.file("web/res-creat-success.html"), "new [random-key]");
    EXPECT_EQ(renderCreated(dir.path(), "/a", "k"), "new k");
    std::filesystem::remove(dir.file("web/res-normal.html"));
    EXPECT_EQ(renderNotice(dir.path(), "h", "r", "t", "w"), "");
}
