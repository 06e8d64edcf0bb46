/*
 * These cases check the protocol between the threads that put answers and the single writer that
 * sends them. put writes directly through the given function only while no write is queued or
 * under way; otherwise it queues the bytes and says Wake to the caller that must start the writer,
 * or Queued when a writer already owns the queue. The writer loops take, sent and written, and
 * written says Next while more is queued and Idle once drained. release, releaseIfWriting and
 * close end the queue: later puts are refused, and written reports Close or Linger after the last
 * bytes go.
 */
#include "host/http/write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace raven::engine {
namespace {

using Put = WriteQueue::Put;
using Then = WriteQueue::Then;
using Release = WriteQueue::Release;

// A socket that takes `room` bytes at once, or fails (-1).
struct FakeSocket {
    // Bytes the socket still accepts; each write lowers it, so "answer" with room 2 puts "an" on
    // the wire and returns 2. Below zero, every write returns -1.
    ssize_t room = 0;
    std::string wire;
    static ssize_t write(void *self, const char *data, std::size_t size) {
        auto *s = static_cast<FakeSocket *>(self);
        if (s->room < 0) return -1;
        std::size_t n = std::min(size, static_cast<std::size_t>(s->room));
        s->wire.append(data, n);
        s->room -= static_cast<ssize_t>(n);
        return static_cast<ssize_t>(n);
    }
};

// Joins every piece taken in one take and drops any file slice; empty when nothing is queued.
std::string takeBytes(WriteQueue &q) {
    std::vector<std::string> bytes;
    std::unique_ptr<FileSlice> file;
    q.take(bytes, file);
    std::string all;
    for (const std::string &b : bytes) all += b;
    return all;
}

TEST(WriteQueue, DirectWriteWhileIdleThenTheRestGoesThroughTheWriter) {
    struct Case {
        ssize_t room;
        Put want;
        std::string onWire, queued;
    };
    const Case cases[] = {
        {100, Put::Sent, "answer", ""},   // all at once
        {2, Put::Wake, "an", "swer"},     // the rest waits for the writer
        {0, Put::Wake, "", "answer"},     // the socket is full
        {-1, Put::Wake, "", "answer"},    // failed: the writer meets the error again
    };
    for (const Case &c : cases) {
        WriteQueue q;
        FakeSocket s{c.room, {}};
        EXPECT_EQ(q.put("answer", &FakeSocket::write, &s), c.want) << c.room;
        EXPECT_EQ(s.wire, c.onWire) << c.room;
        EXPECT_EQ(q.unsent(), c.queued.size()) << c.room;
        EXPECT_EQ(takeBytes(q), c.queued) << c.room;
    }
}

TEST(WriteQueue, OneWriterAtATimeAndAnswersKeepTheirOrder) {
    WriteQueue q;
    FakeSocket s{100, {}};
    // Without a write function there is no direct write; the first put on an idle queue gets Wake.
    EXPECT_EQ(q.put("one", nullptr), Put::Wake);
    EXPECT_EQ(q.put("two", &FakeSocket::write, &s), Put::Queued);  // no direct write past a queued one
    EXPECT_EQ(s.wire, "");
    EXPECT_EQ(takeBytes(q), "onetwo");  // gathered into one write
    // sent records the six bytes of "onetwo", but the write stays under way until written is
    // called.
    q.sent(6);
    EXPECT_EQ(q.put("three", nullptr), Put::Queued);  // the write is still under way
    // Next because "three" came during the write; after it drains, written says Idle and writing
    // ends, so the next put gets Wake again.
    EXPECT_EQ(q.written(), Then::Next);
    EXPECT_EQ(takeBytes(q), "three");
    EXPECT_EQ(q.written(), Then::Idle);
    EXPECT_FALSE(q.writing());
    EXPECT_EQ(q.put("four", nullptr), Put::Wake);
}

TEST(WriteQueue, FileGoesAloneAfterItsHead) {
    WriteQueue q;
    auto file = std::make_unique<FileSlice>();
    file->left = 1 << 30;
    EXPECT_EQ(q.putFile("head", std::move(file)), Put::Wake);
    // unsent counts only the queued head, not the 2^30 bytes of the file.
    EXPECT_EQ(q.unsent(), 4u);  // the file stays on disk
    q.put("after", nullptr);
    std::vector<std::string> bytes;
    std::unique_ptr<FileSlice> taken;
    q.take(bytes, taken);
    // take stops at a file: the head goes alone, then the file alone, and "after" waits until the
    // file is done.
    EXPECT_EQ(bytes, std::vector<std::string>{"head"});
    EXPECT_FALSE(taken);
    EXPECT_EQ(q.written(), Then::Next);
    q.take(bytes, taken);
    EXPECT_TRUE(bytes.empty());
    ASSERT_TRUE(taken);
    EXPECT_EQ(q.written(), Then::Next);
    EXPECT_EQ(takeBytes(q), "after");
}

TEST(WriteQueue, BackedUpAboveTheBoundUntilSent) {
    WriteQueue q;
    q.put(std::string(WriteQueue::kMaxUnsent, 'x'), nullptr);
    // Exactly kMaxUnsent is not backed up; one byte more is, and sent(2) brings it back below.
    EXPECT_FALSE(q.backedUp());
    q.put("y", nullptr);
    EXPECT_TRUE(q.backedUp());
    q.sent(2);
    EXPECT_FALSE(q.backedUp());
}

TEST(WriteQueue, ReleaseClosesAfterWhatIsQueued) {
    struct Case {
        bool writing, linger;
        Release release;
        Then afterWrite;
    };
    // Idle at release: it closes or lingers at once. Writing: release says Later and written
    // brings the deferred Close or Linger.
    const Case cases[] = {
        {false, false, Release::Close, Then::Idle},
        {false, true, Release::Linger, Then::Idle},
        {true, false, Release::Later, Then::Close},
        {true, true, Release::Later, Then::Linger},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.writing) + std::to_string(c.linger));
        WriteQueue q;
        if (c.linger) q.lingerOnRelease();
        if (c.writing) q.put("answer", nullptr);
        EXPECT_EQ(q.release(), c.release);
        EXPECT_TRUE(q.closing());
        EXPECT_EQ(q.put("late", nullptr), Put::Refused);
        // A second release changes nothing and says Already.
        EXPECT_EQ(q.release(), Release::Already);
        if (c.writing) {
            EXPECT_FALSE(q.closed());  // sending still
            EXPECT_EQ(takeBytes(q), "answer");
            EXPECT_EQ(q.written(), c.afterWrite);
        }
        EXPECT_TRUE(q.closed());
    }
}

TEST(WriteQueue, ClientDoneSendingReleasesOnlyWhileWriting) {
    WriteQueue q;
    // While idle it does nothing and the queue stays open; while writing it ends the queue, and
    // written then says Close.
    EXPECT_FALSE(q.releaseIfWriting());
    EXPECT_FALSE(q.closing());
    q.put("answer", nullptr);
    EXPECT_TRUE(q.releaseIfWriting());
    takeBytes(q);
    EXPECT_EQ(q.written(), Then::Close);
}

TEST(WriteQueue, CloseDropsWhatIsQueuedOnceButCutsALingerShort) {
    WriteQueue q;
    q.put("answer", nullptr);
    EXPECT_TRUE(q.close());
    // Only the first close reports true.
    EXPECT_FALSE(q.close());
    EXPECT_EQ(q.put("late", nullptr), Put::Refused);
    q.clear();
    EXPECT_EQ(q.unsent(), 0u);
    EXPECT_EQ(takeBytes(q), "");

    WriteQueue lingering;
    lingering.lingerOnRelease();
    EXPECT_EQ(lingering.release(), Release::Linger);
    EXPECT_TRUE(lingering.close());  // the linger ends now
}

// Answers put from several threads while the writer drains: each comes out
// whole and in its thread's order, and the writer is woken exactly as often
// as it went idle.
TEST(WriteQueue, ManyAnsweringThreadsOneWriter) {
    constexpr int kThreads = 4, kEach = 2000;
    WriteQueue q;
    std::atomic<int> wakes{0};
    std::vector<std::thread> answering;
    for (int t = 0; t < kThreads; ++t)
        answering.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string answer = std::to_string(t) + ":" + std::to_string(i) + ";";
                if (q.put(answer, nullptr) == Put::Wake) ++wakes;
            }
        });
    std::string out;
    int idles = 0, answers = 0;
    // This thread is the writer: it takes, counts answers by their ';', reports the bytes sent and
    // asks written. An empty take yields and tries again.
    while (answers < kThreads * kEach) {
        std::string piece = takeBytes(q);
        if (piece.empty()) {
            std::this_thread::yield();
            continue;
        }
        answers += static_cast<int>(std::count(piece.begin(), piece.end(), ';'));
        out += piece;
        q.sent(piece.size());
        // Each Idle ends one writing run, which began with exactly one Wake from some put, so the
        // two counts must match.
        if (q.written() == Then::Idle) ++idles;
    }
    for (auto &t : answering) t.join();
    std::vector<int> next(kThreads, 0);
    // Each "t:i;" entry must carry the next index of its thread, counting up from 0, which shows
    // every answer whole and in its thread's order.
    for (std::size_t at = 0; at < out.size();) {
        std::size_t colon = out.find(':', at), end = out.find(';', at);
        int t = std::stoi(out.substr(at, colon - at)), i = std::stoi(out.substr(colon + 1, end - colon - 1));
        ASSERT_EQ(i, next[t]++) << "thread " << t;
        at = end + 1;
    }
    EXPECT_EQ(q.unsent(), 0u);
    EXPECT_FALSE(q.writing());
    EXPECT_EQ(wakes.load(), idles);
}

}  // namespace
}  // namespace raven::engine
