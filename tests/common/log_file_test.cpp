/*
 * Tests LogFile, which writes numbered lines joined by a separator into a file opened under a
 * folder and a name. Each test opens a file in a fresh TempDir, writes through writeLine, then
 * reads the bytes back with readFile and checks them. The cases cover line layout and CRLF ends,
 * escaping of control bytes, the new file's mode bits, the order in which template markers are
 * filled, the end-time rename at close, falling back to the run folder's log, failed opens,
 * truncation on reopen, and the Plugin variant's time format and threaded writes.
 */
#include "common/log_file.h"

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/run_dir.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace raven {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

// Its two bytes are why each separator counts as 2 in the length sums below.
const std::string kSep = "\xD8\xAD";  // 丨 in GBK

// Bare file names in whatever order directory_iterator gives; the callers expect one entry, so
// order does not matter.
std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(LogFile, WritesNumberedGbkLinesWithCrLf) {
    TempDir dir;
    LogFile log;
    log.open(dir.path(), "run.txt");
    ASSERT_GE(log.getHandle(), 0);
    EXPECT_EQ(log.getPath(), dir.file("run.txt"));
    ASSERT_TRUE(log.writeLine("sys", "welcome"));
    ASSERT_TRUE(log.writeLine("plug", "two"));
    ASSERT_TRUE(log.writeLine("server", "three"));
    EXPECT_EQ(log.getLineCount(), 3);
    ASSERT_TRUE(log.writeLine("x", "four"));

    std::string text = readFile(dir.file("run.txt"));
    std::size_t firstEnd = text.find("\r\n");
    std::string first = text.substr(0, firstEnd);
    // 1丨2024-03-07 09:05:00丨sys丨welcome
    ASSERT_EQ(first.substr(0, 3), "1" + kSep);
    // Counting back from the end: separator 2 + "sys" 3 + separator 2 + "welcome" 7 = 14 bytes, so
    // that suffix is exactly the last two fields.
    EXPECT_EQ(first.substr(first.size() - 2 - 3 - 7 - 2), kSep + "sys" + kSep + "welcome");
    // "1" with its separator 3 + a 19-character time like the one above + 2 + 3 + 2 + 7 = 36
    // bytes, which also pins the time to that fixed width.
    EXPECT_EQ(first.size(), 3 + 19 + 2 + 3 + 2 + 7u);
    // A line numbered 4 directly after a CRLF shows numbering went on past the count checked
    // above.
    EXPECT_NE(text.find("\r\n4" + kSep), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find('\n'), firstEnd + 1);  // no bare LF
}

// The plug-in writes its own file directly: escapes happen here too.
TEST(LogFile, ControlCharactersAreWrittenEscaped) {
    TempDir dir;
    LogFile log(LogFileVariant::Plugin);
    log.open(dir.path(), "web.txt", "[type]|[content]");
    ASSERT_TRUE(log.writeLine("set\x1b", "page(\x1b[31m\x9b\x40),list\r\n2"));
    // ESC becomes the four characters \x1b, while the 9b 40 pair and the content's own CR LF pass
    // through raw, followed by the line's CRLF end.
    EXPECT_EQ(readFile(dir.file("web.txt")), "set\\x1b|page(\\x1b[31m\x9b\x40),list\r\n2\r\n");
}

// Logs hold addresses and what visitors posted: not for every local user.
TEST(LogFile, NewFileIsNotWorldReadable) {
    TempDir dir;
    // A mask of 022 would let a file created with world read keep it, so the 0640 checked below
    // comes from the mode LogFile asks for; the old mask is put back right after.
    mode_t old = ::umask(022);
    {
        // The inner scope closes the log before the file is stat-ed.
        LogFile log;
        log.open(dir.path(), "run.txt");
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("run.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(LogFile, ContentIsReplacedBeforeTime) {
    TempDir dir;
    LogFile log;
    log.open(dir.path(), "order.txt", "[type]|[content]|[time]");
    ASSERT_TRUE(log.writeLine("T[content]", "C[time]"));
    std::string line = readFile(dir.file("order.txt"));
    // The type's "[content]" takes the content, whose "[time]" takes the time.
    ASSERT_EQ(line.substr(0, 4), "TC20");
    EXPECT_EQ(line.find("[time]"), std::string::npos);
    EXPECT_EQ(line.find("[content]"), std::string::npos);
}

TEST(LogFile, EndTimeMarkerDecidesTheRename) {
    TempDir dir;
    {
        LogFile log;
        // The [end-time] marker is dropped from the open path and becomes a rename at close: when
        // this scope ends, one file named web-<end time>.txt is left.
        log.open(dir.path(), "web[end-time].txt");
        EXPECT_EQ(log.getPath(), dir.file("web.txt"));
        log.writeLine("a", "b");
    }
    auto names = filesIn(dir.path());
    ASSERT_EQ(names.size(), 1u);
    // rfind with position 0 is a starts-with test; 20 is the start of the year.
    EXPECT_EQ(names[0].rfind("web-20", 0), 0u) << names[0];
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".txt");

    // Without the marker the file keeps its name after close.
    TempDir plain;
    {
        LogFile log;
        log.open(plain.path(), "web.txt");
    }
    EXPECT_EQ(filesIn(plain.path()), std::vector<std::string>{"web.txt"});
}

TEST(LogFile, DefaultNameIsTheStartTimeAndCloseAddsTheEndTime) {
    TempDir dir;
    // The default open() places its file under <run directory>/log, so the run directory is
    // pointed at the temporary folder.
    setRunDirectory(dir.path());
    std::string before, after, path;
    {
        LogFile log;
        // The clock is read on both sides of open(): the second may tick in between, so the name
        // must match one of the two.
        before = dateTimeAsText(localNow());
        log.open();
        after = dateTimeAsText(localNow());
        path = log.getPath();
        EXPECT_TRUE(path == dir.file("log/" + before + ".txt") || path == dir.file("log/" + after + ".txt")) << path;
    }
    auto names = filesIn(dir.file("log"));
    ASSERT_EQ(names.size(), 1u);
    // The name on disk is the UTF-8 form of the GBK text.
    std::string startName = gbkToUtf8Text(path.substr(path.rfind('/') + 1));
    EXPECT_NE(startName.find("\xE6\x97\xA5"), std::string::npos) << startName;  // 日
    // Dropping the 4 bytes of ".txt" leaves the start stem; after close the name is stem-<end
    // time>.txt.
    std::string stem = startName.substr(0, startName.size() - 4);
    EXPECT_EQ(names[0].rfind(stem + "-", 0), 0u) << names[0];
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".txt");
}

TEST(LogFile, UnusableDirectoryFallsBackToRunLog) {
    TempDir dir;
    setRunDirectory(dir.path());
    test::writeFile(dir.file("afile"), "x");
    LogFile log;
    log.open(dir.file("afile/sub"), "f.txt");  // cannot be created below a file
    // The file name is kept and only the folder changes to <run directory>/log, where writing
    // works.
    EXPECT_EQ(log.getPath(), dir.file("log/f.txt"));
    EXPECT_TRUE(log.writeLine("t", "c"));
}

TEST(LogFile, UnopenedOrUncreatableFileWritesNothing) {
    // Never opened: writeLine returns false and no line is counted.
    LogFile unopened;
    EXPECT_FALSE(unopened.writeLine("t", "c"));
    EXPECT_EQ(unopened.getLineCount(), 0);

    TempDir dir;
    fs::create_directory(dir.file("taken.txt"));  // a directory where the file should go
    LogFile log;
    log.open(dir.path(), "taken.txt");
    // A negative handle marks the failed open, and writes are then refused and not numbered.
    EXPECT_LT(log.getHandle(), 0);
    EXPECT_FALSE(log.writeLine("t", "c"));
    EXPECT_EQ(log.getLineCount(), 0);
}

TEST(LogFile, ReopeningTheSameNameStartsEmpty) {
    TempDir dir;
    {
        LogFile first;
        first.open(dir.path(), "same.txt");
        first.writeLine("a", "old");
    }
    LogFile second;
    // Opening the same name again truncates: the old line is gone and numbering starts again at 1.
    second.open(dir.path(), "same.txt");
    second.writeLine("a", "new");
    std::string text = readFile(dir.file("same.txt"));
    EXPECT_EQ(text.find("old"), std::string::npos);
    EXPECT_EQ(text.substr(0, 1), "1");
}

TEST(LogFile, PluginVariantFormatsTimeWithoutLeadingZeros) {
    TempDir dir;
    LogFile log(LogFileVariant::Plugin);
    log.open(dir.path(), "p.txt", "[time]");
    // std::to_string writes no leading zeros, so 7 March 2030 gives "2030-3-7 ".
    auto dayPrefix = [](const DateTime &t) {
        return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " ";
    };
    // The day on either side of the write: the test may run across midnight.
    std::string before = dayPrefix(localNow());
    ASSERT_TRUE(log.writeLine("t", "c"));
    std::string after = dayPrefix(localNow());
    std::string line = readFile(dir.file("p.txt"));
    EXPECT_TRUE(line.rfind(before, 0) == 0 || line.rfind(after, 0) == 0) << line;
    // %min goes before %m: no month digits glued to "in".
    EXPECT_EQ(line.find("in"), std::string::npos);
}

TEST(LogFile, PluginVariantWritesFromManyThreadsWithoutLosingLines) {
    TempDir dir;
    LogFile log(LogFileVariant::Plugin);
    // The template holds only the line number, so each line is just its number and CRLF.
    log.open(dir.path(), "mt.txt", "[num]");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) log.writeLine("t", "c");
        });
    for (auto &t : threads) t.join();
    // 4 threads × 250 lines = 1000, so no line and no number was lost.
    EXPECT_EQ(log.getLineCount(), 1000);
    std::string text = readFile(dir.file("mt.txt"));
    EXPECT_EQ(text.rfind("1\r\n", 0), 0u);
    for (int n : {500, 1000}) EXPECT_NE(text.find("\n" + std::to_string(n) + "\r\n"), std::string::npos) << n;
}

}  // namespace
}  // namespace raven
