// The access log's line, its escaping, and its writer: bounded queue, drops
// counted, reopen after a rename, a file that cannot be opened.
#include "host/log/access_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace raven {
namespace {

// The combined format and the duration, as an operator's tool would read it.
const std::regex kLine(
    R"re(^(\S+) - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] "([^"]*)" (\d{1,3}) (\d+) "([^"]*)" "([^"]*)" \d+\.\d{3}$)re");

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

AccessRecord record(std::string target) {
    AccessRecord r;
    r.remoteIp = "203.0.113.7";
    r.method = "GET";
    r.target = std::move(target);
    r.status = 200;
    r.bodyBytes = 2;
    r.endedAt = 1700000000;
    r.durationMicros = 4500;
    return r;
}

TEST(AccessLine, EscapesAsNginxDoes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain /a?b=c", "plain /a?b=c"},
        {"say \"hi\"", "say \\x22hi\\x22"},
        {"back\\slash", "back\\x5Cslash"},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\tdel\x7f", "tab\\x09del\\x7F"},
        {"\xE4\xB8\xAD", "\\xE4\\xB8\\xAD"},
        {"~ !", "~ !"},
    };
    for (const Case &c : cases) {
        std::string out;
        appendEscaped(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(AccessLine, HasTheCombinedFieldsAndDuration) {
    AccessRecord r = record("/a?x=1");
    r.version = 10;
    r.userAgent = "curl/8";
    std::string line;
    appendAccessLine(line, r);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[1], "203.0.113.7");
    EXPECT_EQ(m[2], "GET /a?x=1 HTTP/1.0");
    EXPECT_EQ(m[3], "200");
    EXPECT_EQ(m[4], "2");
    EXPECT_EQ(m[5], "-");  // no referer
    EXPECT_EQ(m[6], "curl/8");
    EXPECT_TRUE(line.ends_with(" 0.005")) << line;  // 4.5 ms, to the millisecond
}

// A client writing a whole fake line into its fields still gets one line.
TEST(AccessLine, ForgedFieldsStayOneLine) {
    AccessRecord r = record("/x\" 200 1 \"-\" \"-\" 0.000\n1.2.3.4 - - [01/Jan/2026:00:00:00 +0000] \"GET /");
    r.referer = "\"\r\n9.9.9.9 - - [x] \"GET / HTTP/1.1\" 200 0 \"-\" \"-\" 0.000\r\n";
    r.userAgent = std::string("\x1b[31m\0\\\"", 8);
    std::string line;
    appendAccessLine(line, r);
    EXPECT_EQ(linesOf(line).size(), 1u);
    line.pop_back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[1], "203.0.113.7");
    EXPECT_EQ(m[3], "200");
    EXPECT_EQ(m[6], "\\x1B[31m\\x00\\x5C\\x22");
}

// A sink that holds the writer inside its first write until released.
class BlockedSink : public AccessSink {
public:
    bool write(std::string_view lines) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        text_.append(lines);
        return true;
    }
    void reopen() override {}
    void waitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;  // guards all below; shared by the writer and the test
    std::condition_variable changed_;
    bool entered_ = false, released_ = false;
    std::string text_;
};

TEST(AccessLog, FullQueueDropsAndCounts) {
    AccessLog log(AccessLimits{4, 1 << 20});
    auto owned = std::make_unique<BlockedSink>();
    BlockedSink &sink = *owned;
    ASSERT_TRUE(log.open(std::move(owned)));
    log.submit(record("/first"));
    sink.waitEntered();  // the writer holds /first and is stuck in the sink
    for (int i = 0; i < 4; ++i) log.submit(record("/queued"));
    for (int i = 0; i < 3; ++i) log.submit(record("/dropped"));
    EXPECT_EQ(log.dropped(), 3u);  // counted at once, the request never waits
    sink.release();
    log.flush();
    EXPECT_EQ(log.written(), 5u);
    std::string text = sink.text();  // before close, which releases the sink
    EXPECT_EQ(linesOf(text).size(), 5u);
    EXPECT_EQ(text.find("/dropped"), std::string::npos);
}

TEST(AccessLog, ByteBoundDropsLargeRecords) {
    AccessLog log(AccessLimits{100, 4096});
    auto owned = std::make_unique<BlockedSink>();
    BlockedSink &sink = *owned;
    ASSERT_TRUE(log.open(std::move(owned)));
    log.submit(record("/first"));
    sink.waitEntered();
    log.submit(record(std::string(5000, 'a')));
    log.submit(record("/small"));
    EXPECT_EQ(log.dropped(), 1u);
    sink.release();
    log.flush();
    EXPECT_EQ(linesOf(sink.text()).size(), 2u);
}

// Counts the writes it is given.
class CountingSink : public AccessSink {
public:
    bool write(std::string_view lines) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        lines_ += linesOf(std::string(lines)).size();
        return true;
    }
    void reopen() override {}
    std::pair<int, std::size_t> seen() {
        std::lock_guard lock(mutex_);
        return {writes_, lines_};
    }

private:
    std::mutex mutex_;  // guards both; shared by the writer and the test
    int writes_ = 0;
    std::size_t lines_ = 0;
};

// Requests that come a little apart share one wake and one write: a wake
// per request would cost more than its line.
TEST(AccessLog, RequestsALittleApartGoOutInOneBatch) {
    AccessLog log;
    auto owned = std::make_unique<CountingSink>();
    CountingSink &sink = *owned;
    ASSERT_TRUE(log.open(std::move(owned)));
    for (int i = 0; i < 10; ++i) {
        log.submit(record("/trickle"));
        std::this_thread::sleep_for(AccessLog::kGather / 25);
    }
    std::this_thread::sleep_for(4 * AccessLog::kGather);
    auto [writes, lines] = sink.seen();
    EXPECT_EQ(lines, 10u);
    EXPECT_LE(writes, 3);  // more only when the machine stalls the loop past a gathering
    log.submit(record("/flushed"));
    log.flush();
    EXPECT_EQ(sink.seen().second, 11u);
}

TEST(AccessFile, CreatedMode0640AndReopenedAfterRename) {
    test::TempDir dir;
    const std::string path = dir.file("access.log");
    AccessLog log;
    auto file = std::make_unique<AccessFile>(path);
    ASSERT_TRUE(file->isOpen());
    ASSERT_TRUE(log.open(std::move(file)));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    log.submit(record("/before"));
    log.flush();
    ASSERT_EQ(::rename(path.c_str(), dir.file("access.log.1").c_str()), 0);
    log.submit(record("/still-old"));  // no reopen asked yet: goes on in the renamed file
    log.flush();
    log.requestReopen();
    log.submit(record("/after"));
    log.flush();
    log.close();

    std::string rotated = readAll(dir.file("access.log.1"));
    std::string fresh = readAll(path);
    EXPECT_NE(rotated.find("/before"), std::string::npos);
    EXPECT_NE(rotated.find("/still-old"), std::string::npos);
    EXPECT_EQ(rotated.find("/after"), std::string::npos);
    EXPECT_EQ(linesOf(fresh).size(), 1u);
    EXPECT_NE(fresh.find("/after"), std::string::npos);
}

TEST(AccessFile, UnopenablePathDropsAndCounts) {
    test::TempDir dir;
    AccessLog log;
    auto file = std::make_unique<AccessFile>(dir.file("missing-dir/access.log"));
    EXPECT_FALSE(file->isOpen());
    ASSERT_TRUE(log.open(std::move(file)));
    log.submit(record("/a"));
    log.submit(record("/b"));
    log.flush();
    EXPECT_EQ(log.dropped(), 2u);
    EXPECT_EQ(log.written(), 0u);
}

TEST(AccessFile, RelativePathIsUnderTheRunDirectory) {
    EXPECT_EQ(accessLogPath(""), "");
    EXPECT_EQ(accessLogPath("/var/log/ravenhost/access.log"), "/var/log/ravenhost/access.log");
    std::string relative = accessLogPath("log/access.log");
    EXPECT_TRUE(relative.starts_with("/")) << relative;
    EXPECT_TRUE(relative.ends_with("/log/access.log")) << relative;
}

}  // namespace
}  // namespace raven
