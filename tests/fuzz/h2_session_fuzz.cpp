// HTTP/2 from a client's bytes, after its preface: whatever the frames say,
// the session keeps its bounds (streams open and in work, a head, a body),
// hands on only whole requests with a method and a path, refuses only with
// 400, 413 or 431, and hands on the same requests whether the bytes come in
// one read or in many small ones.
#include "host/http/h2_session.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>
#include <string_view>
#include <vector>

using raven::fuzz::require;
using raven::engine::H2Answer;
using raven::engine::H2Limits;
using raven::engine::H2Session;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

H2Limits smallLimits() {
    H2Limits limits;
    limits.maxBodyBytes = 4096;
    limits.maxHeaderBytes = 1024;
    limits.maxStreams = 8;
    limits.maxBufferedBody = 8192;
    limits.maxHeldAnswers = 32768;
    return limits;
}

// One connection's worth: what the session handed on, in order. Some
// requests are answered at once (some with more than a window's worth),
// others stay in work until the input ends, so the in-work bound is reached.
struct Connection final : H2Session::Events {
    struct InWork {
        std::int32_t stream;
        std::uint64_t bodyBytes;
    };
    const H2Limits limits = smallLimits();
    H2Session session{*this, limits, H2Session::Clock::time_point()};
    std::vector<std::string> seen;
    std::vector<InWork> fresh, held;

    void onH2Request(std::int32_t stream, raven::RequestHead head, std::string body) override {
        require(!head.method.empty() && !head.target.empty() && head.version == 20);
        require(head.target.compare(0, head.path.size(), head.path) == 0);
        require(body.size() <= limits.maxBodyBytes);
        std::string text = std::to_string(stream) + ' ' + head.method + ' ' + head.target;
        std::uint64_t headBytes = 0;
        for (const auto &[name, value] : head.headers) {
            text += '\n' + name + ':' + value;
            headBytes += name.size() + value.size();
        }
        require(headBytes <= limits.maxHeaderBytes);
        seen.push_back(text + "\n\n" + body);
        fresh.push_back({stream, body.size()});
    }
    void onH2Refused(int status) override {
        require(status == 400 || status == 413 || status == 431);
        seen.push_back("refused " + std::to_string(status));
    }

    void answer(const InWork &w) {
        H2Answer a;
        a.fields = {{"content-type", "text/plain"}};
        a.bytes = w.stream % 3 == 0 ? std::string(100000, 'x') : "hello";
        session.answer(w.stream, std::move(a));
        session.endWork(w.bodyBytes);
    }

    // False once the session ended the connection.
    bool feed(std::string_view bytes) {
        bool going = session.feed(bytes.data(), bytes.size(), H2Session::Clock::time_point());
        for (const InWork &w : fresh) {
            if (w.stream % 4 == 1)
                held.push_back(w);
            else
                answer(w);
        }
        fresh.clear();
        require(session.inWork() <= limits.maxStreams);
        require(session.openStreams() <= limits.maxStreams);
        std::string out;
        session.takeOutput(out, 1 << 20);
        return going;
    }

    void end() {
        for (const InWork &w : held) answer(w);
        held.clear();
        require(session.inWork() == 0);
        std::string out;
        session.takeOutput(out, 1 << 20);
    }
};

void readAll(std::string_view bytes, const std::vector<std::size_t> &cuts, Connection &c) {
    if (!c.session.ok() || !c.feed(kPreface)) return;
    std::size_t offset = 0, cut = 0;
    while (offset < bytes.size()) {
        std::size_t take = cuts.empty() ? bytes.size() : std::min(cuts[cut++ % cuts.size()], bytes.size() - offset);
        if (!c.feed(bytes.substr(offset, take))) break;
        offset += take;
    }
    c.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    Connection whole;
    readAll(bytes, {}, whole);

    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) cuts.push_back(1 + data[i] % 61);
    Connection pieces;
    readAll(bytes, cuts, pieces);

    // Output queued within one read may trip the library's own bound on
    // frames it owes the client where many small reads do not: then one
    // side stops early, and what it handed on is where the other began.
    if (whole.session.fault() == pieces.session.fault()) {
        require(whole.seen == pieces.seen);
    } else {
        const auto &shorter = whole.seen.size() < pieces.seen.size() ? whole.seen : pieces.seen;
        const auto &longer = whole.seen.size() < pieces.seen.size() ? pieces.seen : whole.seen;
        for (std::size_t i = 0; i < shorter.size(); ++i) require(shorter[i] == longer[i]);
    }
    return 0;
}
