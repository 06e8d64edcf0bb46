/*
 * Tests LogRollover, which on each rollIfDue call checks an open LogFile and, when due, ends it
 * under a name with its end time added and opens a new file named by the current time; prune
 * removes old files of the host's naming. The Rollover fixture opens a default-named LogFile in a
 * TempDir and gives the roller a clock lambda reading now_, so a test moves time by assigning now_
 * before the next call. Helpers build local times with mktime, list names as a set, turn the GBK
 * paths LogFile reports into the UTF-8 names on disk, and set modification times for pruning.
 */
#include "common/log_rollover.h"

#include "common/encoding.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace raven {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A local time as the clock gives it.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out daylight saving itself, so the result is the given wall-clock time
    // in the local zone.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A set, so comparisons do not depend on directory order.
std::set<std::string> filesIn(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Paths are GBK text; on disk, and in these tests, names are UTF-8.
std::string onDisk(const std::string &gbkPath) { return gbkToUtf8Text(gbkPath); }
std::string nameOf(const std::string &gbkPath) {
    std::string path = onDisk(gbkPath);
    return path.substr(path.rfind('/') + 1);
}

void setModified(const std::string &path, std::time_t when) {
    // Access and modification times are both set; AT_SYMLINK_NOFOLLOW stamps a link itself, not
    // what it points to.
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The host's file in a temporary folder, and a clock the test moves.
class Rollover : public ::testing::Test {
protected:
    void SetUp() override {
        file_.open(dir_.path());
        ASSERT_GE(file_.getHandle(), 0);
        // The file is named by the real clock, while the roller reads now_, so expected end names
        // are built from startName_, not from now_.
        startName_ = nameOf(file_.getPath());  // named by the real start time
    }

    TempDir dir_;
    LogFile file_;
    std::string startName_;
    // Two seconds before midnight: a test crosses into 8 March by setting now_ once.
    std::time_t now_ = localTime(2030, 3, 7, 23, 59, 58);
    // Declared after file_ and now_, so both exist when the roller is built; the lambda reads now_
    // at each call.
    LogRollover rollover_{file_, [this] { return now_; }};
};

TEST(LogRolloverNames, OnlyTheHostsOwnNamingMatches) {
    struct Case {
        const char *name;
        bool matches;
    } cases[] = {
        {"2019年2月21日5时31分2秒.txt", true},
        {"2019年2月21日5时31分.txt", true},
        {"2019年2月21日5时.txt", true},
        {"2019年2月21日.txt", true},
        {"2019年2月21日5时31分2秒-2019年2月21日6时0分30秒.txt", true},
        {"2019年2月21日-2019年2月22日.txt", true},
        {"crash-1700000000-42.txt", false},
        {"ravenhost-console.txt", false},
        {"devstore.log", false},
        {"2019年2月21日.txt.bak", false},
        {"2019年2月21日.log", false},
        {"x2019年2月21日.txt", false},
        {"2019年2月21日-.txt", false},
        {"2019年2月21日-notes.txt", false},
        {"2019年2月21日5分.txt", false},
        {"2019年2月.txt", false},
        {"年2月21日.txt", false},
        {".txt", false},
        {"", false},
    };
    // Only the date form, optionally followed by "-" and a second date form, ending exactly in
    // ".txt" matches; parts drop only from the end, so a minute without an hour fails, as does a
    // trailing dash or free text.
    for (const Case &c : cases) EXPECT_EQ(isHostLogFileName(c.name), c.matches) << c.name;
}

TEST(LogRolloverNames, LimitSettingsAreWholeNumbersWithinTheirBound) {
    struct Case {
        const char *text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"100", 100},  {" 7 ", 7},    {"0", 0},       {"1048576", 1048576},     {"1048577", std::nullopt},
        {"-1", std::nullopt}, {"1.5", std::nullopt}, {"10MB", std::nullopt}, {"", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    // Whole decimal numbers, spaces around allowed, pass up to and including the bound (1048576
    // passes, 1048577 does not); signs, fractions, units, empty text and numbers too long for 64
    // bits give nullopt.
    for (const Case &c : cases) EXPECT_EQ(logLimitNumber(c.text, kLogMaxMbBound), c.value) << c.text;
}

TEST_F(Rollover, AtMidnightTheFileEndsWithItsEndTimeAndANewOneBegins) {
    ASSERT_TRUE(file_.writeLine("sys", "before midnight"));
    // 23:59:58 is still the roller's day, so nothing is due.
    EXPECT_FALSE(rollover_.rollIfDue({}).due);

    now_ = localTime(2030, 3, 8, 0, 0, 0);
    LogRollStep step = rollover_.rollIfDue({});
    ASSERT_TRUE(step.due);
    EXPECT_TRUE(step.result.opened);
    EXPECT_TRUE(step.result.renamed);
    const std::string stem = startName_.substr(0, startName_.size() - 4);
    // Zero time parts at the end are left out of a name: 0:00:00 gives the date alone, 10:00:00
    // ends at 10时, 0:00:01 keeps 0时0分1秒.
    const std::string ended = stem + "-2030年3月8日.txt";
    EXPECT_EQ(filesIn(dir_.path()), (std::set<std::string>{ended, "2030年3月8日.txt"}));
    EXPECT_NE(readFile(dir_.file(ended)).find("before midnight"), std::string::npos);

    // The new file is numbered from 1 and ends at exit like the first did.
    EXPECT_EQ(onDisk(file_.getPath()), dir_.file("2030年3月8日.txt"));
    ASSERT_TRUE(file_.writeLine("sys", "after midnight"));
    // The new file's first line is numbered 1 again.
    EXPECT_TRUE(readFile(dir_.file("2030年3月8日.txt")).starts_with("1\xD8\xAD"));
    EXPECT_FALSE(rollover_.rollIfDue({}).due);  // the same day now
    // Closing renames the new file with its end time too, so its start name is gone.
    file_.close();
    EXPECT_EQ(filesIn(dir_.path()).count("2030年3月8日.txt"), 0u);
}

// The host's start-up may cross midnight before its roller begins: the file's
// own start counts.
TEST(LogRolloverStart, AFileBegunBeforeMidnightRollsWhenTheRollerBeginsAfter) {
    TempDir dir;
    LogFile file;
    file.open(dir.path());
    std::time_t now = localTime(2030, 3, 8, 0, 0, 5);
    // The file started at 23:59:59 on 7 March but the clock reads 0:00:05 on 8 March, so the first
    // check rolls and the new name carries 0时0分5秒.
    LogRollover late(file, [&] { return now; }, localTime(2030, 3, 7, 23, 59, 59));
    LogRollStep step = late.rollIfDue({});
    ASSERT_TRUE(step.due);
    EXPECT_EQ(onDisk(file.getPath()), dir.file("2030年3月8日0时0分5秒.txt"));
    // With a start on 8 March, the same day as the clock, nothing is due.
    LogRollover sameDay(file, [&] { return now; }, localTime(2030, 3, 8, 0, 0, 1));
    EXPECT_FALSE(sameDay.rollIfDue({}).due);
}

TEST_F(Rollover, AtTheSizeBoundTheFileEnds) {
    now_ = localTime(2030, 3, 7, 10, 0, 0);
    const LogLimits limits{200, 30};
    // Each check before a write finds the file under the bound; once getSize reaches 200, the next
    // check is due.
    while (file_.getSize() < 200) {
        EXPECT_FALSE(rollover_.rollIfDue(limits).due);
        ASSERT_TRUE(file_.writeLine("sys", "a line of some length"));
    }
    // getSize keeps step with the bytes on disk.
    EXPECT_EQ(static_cast<std::uint64_t>(fs::file_size(onDisk(file_.getPath()))), file_.getSize());
    LogRollStep step = rollover_.rollIfDue(limits);
    ASSERT_TRUE(step.due && step.result.opened && step.result.renamed);
    // The ended name adds 10时 for 10:00:00, its zero minutes and seconds dropped.
    EXPECT_EQ(nameOf(step.result.endedPath), startName_.substr(0, startName_.size() - 4) + "-2030年3月7日10时.txt");
    EXPECT_EQ(onDisk(file_.getPath()), dir_.file("2030年3月7日10时.txt"));
    EXPECT_EQ(file_.getSize(), 0u);
    EXPECT_FALSE(rollover_.rollIfDue(limits).due);
    // 0: no size bound.
    while (file_.getSize() < 200) ASSERT_TRUE(file_.writeLine("sys", "more"));
    EXPECT_FALSE(rollover_.rollIfDue({0, 30}).due);
}

// Full again within the same second: the name is taken, so nothing changes
// and the file goes on; the next try comes a minute later, under a new name.
TEST_F(Rollover, ANewFileThatCannotBeOpenedLeavesTheOldOneGoingOn) {
    now_ = localTime(2030, 3, 7, 10, 0, 0);
    const LogLimits limits{50, 30};
    while (file_.getSize() < 50) ASSERT_TRUE(file_.writeLine("sys", "first file"));
    ASSERT_TRUE(rollover_.rollIfDue(limits).result.opened);
    const std::string second = onDisk(file_.getPath());
    while (file_.getSize() < 50) ASSERT_TRUE(file_.writeLine("sys", "second file"));

    // The clock has not moved, so the new name equals the current file's own name; opening it
    // fails with EEXIST and the current file stays in use.
    LogRollStep step = rollover_.rollIfDue(limits);
    ASSERT_TRUE(step.due);
    EXPECT_FALSE(step.result.opened);
    EXPECT_EQ(step.result.openError, EEXIST);
    EXPECT_EQ(onDisk(file_.getPath()), second);
    ASSERT_TRUE(file_.writeLine("sys", "still here"));
    EXPECT_NE(readFile(second).find("still here"), std::string::npos);

    // One second short of kRetrySeconds after the failed try the roller still waits; at exactly
    // kRetrySeconds it tries again, and the clock now gives 10时1分.
    now_ += LogRollover::kRetrySeconds - 1;
    EXPECT_FALSE(rollover_.rollIfDue(limits).due);
    now_ += 1;
    step = rollover_.rollIfDue(limits);
    ASSERT_TRUE(step.result.opened);
    EXPECT_EQ(onDisk(file_.getPath()), dir_.file("2030年3月7日10时1分.txt"));
}

// Something already lies at the end-time name: it stays as it was, the old
// file keeps its start name, and the new file begins all the same.
TEST_F(Rollover, AFailedRenameKeepsTheStartNameAndGoesOn) {
    ASSERT_TRUE(file_.writeLine("sys", "old"));
    // Sits at the exact name the old file would take when ended at 0:00:01 on 8 March.
    const std::string blocker = dir_.file(startName_.substr(0, startName_.size() - 4) + "-2030年3月8日0时0分1秒.txt");
    writeFile(blocker, "not ours");
    now_ = localTime(2030, 3, 8, 0, 0, 1);
    // The rename fails with EEXIST, yet the new file opens, and endedPath names the old file under
    // its start name.
    LogRollStep step = rollover_.rollIfDue({});
    ASSERT_TRUE(step.result.opened);
    EXPECT_FALSE(step.result.renamed);
    EXPECT_EQ(step.result.renameError, EEXIST);
    EXPECT_EQ(onDisk(step.result.endedPath), dir_.file(startName_));
    EXPECT_EQ(readFile(blocker), "not ours");
    EXPECT_NE(readFile(dir_.file(startName_)).find("old"), std::string::npos);
    EXPECT_EQ(onDisk(file_.getPath()), dir_.file("2030年3月8日0时0分1秒.txt"));
}

TEST(LogRolloverFixedName, AFileOpenedUnderAGivenNameNeverRolls) {
    TempDir dir;
    LogFile file;
    file.open(dir.path(), "web[end-time].txt");
    std::time_t now = localTime(2030, 3, 7, 12, 0, 0);
    LogRollover rollover(file, [&] { return now; });
    ASSERT_TRUE(file.writeLine("sys", "line"));
    now += 86400;
    // A day later and a 1-byte bound would both roll a default-named file, yet a file opened under
    // a given name is never due.
    EXPECT_FALSE(rollover.rollIfDue({1, 30}).due);
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"web.txt"});
}

TEST_F(Rollover, PruningRemovesOnlyTheHostsOldFiles) {
    // 31 and 29 days back, one on each side of the age prune({}) removes.
    const std::time_t old = now_ - 31 * 86400;
    const std::time_t recent = now_ - 29 * 86400;
    TempDir outside;
    const std::string target = outside.file("2029年1月1日.txt");
    writeFile(target, "elsewhere");
    setModified(target, old);

    const std::set<std::string> removed = {"2030年1月1日.txt", "2030年1月1日5时-2030年1月2日.txt"};
    const std::set<std::string> kept = {"2030年2月10日.txt", "notes.txt", "crash-1-2.txt", "ravenhost-console.txt",
                                        "2030年1月1日.txt.bak"};
    for (const auto &name : removed) writeFile(dir_.file(name), "x");
    for (const auto &name : kept) writeFile(dir_.file(name), "x");
    for (const auto &name : removed) setModified(dir_.file(name), old);
    for (const auto &name : kept) setModified(dir_.file(name), name == "2030年2月10日.txt" ? recent : old);
    // A link with a host-style name pointing out of the folder, stamped old; it stays, and its
    // target is untouched.
    ASSERT_EQ(::symlink(target.c_str(), dir_.file("2029年1月1日.txt").c_str()), 0);
    setModified(dir_.file("2029年1月1日.txt"), old);
    // A directory with a host-style name, stamped old, also stays.
    ASSERT_EQ(::mkdir(dir_.file("2029年2月1日.txt").c_str(), 0700), 0);
    setModified(dir_.file("2029年2月1日.txt"), old);
    setModified(onDisk(file_.getPath()), old);  // the current file, however old it looks

    EXPECT_TRUE(rollover_.prune({100, 0}).removed.empty());  // 0: every file stays
    LogPruneStep step = rollover_.prune({});
    // Only the two old regular files in host naming are removed; their bare names are reported,
    // with no failure text.
    EXPECT_EQ(std::set<std::string>(step.removed.begin(), step.removed.end()), removed);
    EXPECT_EQ(step.failure, "");

    std::set<std::string> left = kept;
    // Left: the other names, the recent host file, the link, the directory and the current file.
    left.insert({"2029年1月1日.txt", "2029年2月1日.txt", startName_});
    EXPECT_EQ(filesIn(dir_.path()), left);
    EXPECT_EQ(readFile(target), "elsewhere");
}

}  // namespace
}  // namespace raven
