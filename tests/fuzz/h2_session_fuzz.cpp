// HTTP/2 from a client's bytes, after its preface: whatever the frames say,
// the session keeps its bounds (streams open and in work, a head, a body),
// hands on only whole requests with a method and a path, each once, refuses
// only with 400, 413 or 431, and, while nothing is answered, hands on the
// same requests whether the bytes come in one read or in many small ones.
#include "host/http/h2_session.h"
#include "tests/fuzz/fuzz_input.h"

#include <set>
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

// One connection's worth: what the session handed on, in order. When it
// answers at once, some requests are answered after each read (some with
// more than a window's worth) and others stay in work until the input ends,
// so the in-work bound is reached, and the frames made are taken after each
// read; otherwise answers and frames all wait for the end.
struct Connection final : H2Session::Events {
    explicit Connection(bool atOnce) : answerAtOnce(atOnce) {}
    const bool answerAtOnce;
    struct InWork {
        std::int32_t stream;
        std::uint64_t bodyBytes;
    };
    const H2Limits limits = smallLimits();
    H2Session session{*this, limits, H2Session::Clock::time_point()};
    std::vector<std::string> seen;
    std::set<std::int32_t> handed;
    std::vector<InWork> fresh, held;
    bool readToTheEnd = false;  // false: the session ended the connection with bytes left

    void onH2Request(std::int32_t stream, raven::RequestHead head, std::string body) override {
        require(!head.method.empty() && !head.target.empty() && head.version == 20);
        require(head.target.compare(0, head.path.size(), head.path) == 0);
        require(body.size() <= limits.maxBodyBytes);
        require(handed.insert(stream).second);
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
            if (!answerAtOnce || w.stream % 4 == 1)
                held.push_back(w);
            else
                answer(w);
        }
        fresh.clear();
        require(session.inWork() <= limits.maxStreams);
        require(session.openStreams() <= limits.maxStreams);
        if (answerAtOnce) {
            std::string out;
            session.takeOutput(out, 1 << 20);
        }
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

// As a connection reads: it stops once the session is over.
void readAll(std::string_view bytes, const std::vector<std::size_t> &cuts, Connection &c) {
    if (!c.session.ok() || !c.feed(kPreface)) return;
    std::size_t offset = 0, cut = 0;
    while (offset < bytes.size()) {
        std::size_t take = cuts.empty() ? bytes.size() : std::min(cuts[cut++ % cuts.size()], bytes.size() - offset);
        offset += take;
        if (!c.feed(bytes.substr(offset - take, take))) break;
    }
    c.readToTheEnd = offset == bytes.size();
    c.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) cuts.push_back(1 + data[i] % 61);

    // Answers and frames sent (a stream ends once its last frame went) free
    // places: with them, which streams are refused depends on where the
    // reads end. Only the bounds then.
    Connection answering(true);
    readAll(bytes, cuts, answering);

    Connection whole(false), pieces(false);
    readAll(bytes, {}, whole);
    readAll(bytes, cuts, pieces);
    // Once the session is over (the client said GOAWAY, or a fault) the
    // connection reads no more, but what came in the same read was taken;
    // and output queued within one read may trip the library's own bound on
    // frames it owes the client where many small reads do not. Then one side
    // stops early, and what it handed on is where the other began.
    if (whole.session.fault() == pieces.session.fault() && pieces.readToTheEnd) {
        require(whole.seen == pieces.seen);
    } else {
        const auto &shorter = whole.seen.size() < pieces.seen.size() ? whole.seen : pieces.seen;
        const auto &longer = whole.seen.size() < pieces.seen.size() ? pieces.seen : whole.seen;
        for (std::size_t i = 0; i < shorter.size(); ++i) require(shorter[i] == longer[i]);
    }
    return 0;
}
