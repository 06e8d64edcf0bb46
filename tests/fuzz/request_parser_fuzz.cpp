// Request assembly from a client's bytes: whatever arrives, the parser never
// overruns, keeps to its limits, and reads the same requests whether the bytes
// come in one read or in many small ones (the engine sees both); only when it
// refuses a broken head may depend on the reads.
#include "host/http/request_parser.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>
#include <vector>

using raven::fuzz::require;

namespace {

constexpr std::uint32_t kMaxHead = 2048;
constexpr std::uint64_t kMaxBody = 8192;

// What one connection made of its bytes: every head and body, then how it ended.
struct Reading final : raven::RequestSink {
    std::vector<std::string> events;
    std::uint64_t bodyBytes = 0;
    raven::RequestParser::Status last = raven::RequestParser::Status::NeedMore;

    void onRequestHead(const raven::RequestHead &head) override {
        require(head.target.compare(0, head.path.size(), head.path) == 0);
        std::string text = head.method + ' ' + head.target + (head.keepAlive ? " k" : " c") +
                           static_cast<char>('0' + static_cast<int>(head.upgrade));
        for (const auto &[name, value] : head.headers) text += '\n' + name + ':' + value;
        events.push_back(std::move(text));
        bodyBytes = 0;
    }
    void onRequestBody(std::string_view piece) override {
        require(!events.empty());
        bodyBytes += piece.size();
        require(bodyBytes <= kMaxBody);
        // Pieces of one body are joined: how the reads cut it must not show.
        if (events.back().front() != 'B') events.emplace_back("B");
        events.back().append(piece);
    }
};

// Feeds `bytes` the way a connection does: reads of the given sizes appended
// to what the parser left, a new parser after each complete request.
void readAll(std::string_view bytes, const std::vector<std::size_t> &cuts, Reading &out) {
    std::string pending;
    auto parser = std::make_unique<raven::RequestParser>(out, kMaxHead, kMaxBody);
    std::size_t offset = 0, cut = 0;
    while (offset < bytes.size()) {
        std::size_t take = cuts.empty() ? bytes.size() : cuts[cut++ % cuts.size()];
        take = std::min(take, bytes.size() - offset);
        pending.append(bytes.substr(offset, take));
        offset += take;
        for (;;) {
            std::size_t used = 0;
            auto status = parser->feed(pending, used);
            require(used <= pending.size());
            pending.erase(0, used);
            out.last = status;
            if (status == raven::RequestParser::Status::Complete) {
                out.events.emplace_back("end");
                parser = std::make_unique<raven::RequestParser>(out, kMaxHead, kMaxBody);
                if (pending.empty()) break;
                continue;
            }
            if (status != raven::RequestParser::Status::NeedMore) return;  // the connection closes
            if (used > 0 && !pending.empty()) continue;  // as the engine does: offer the rest again
            // A head still arriving is kept whole, never beyond its limit.
            if (!parser->headComplete()) require(pending.size() <= kMaxHead);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);

    Reading whole;
    readAll(bytes, {}, whole);

    // Read sizes from the input itself, so every cut is reachable and repeatable.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) cuts.push_back(1 + data[i] % 23);
    Reading pieces;
    readAll(bytes, cuts, pieces);

    // The parser checks a head (or a chunk header) at once while it has never
    // waited for more, and only whole once it has; so broken input may be
    // refused in one read and wait, or be refused for another reason, in
    // small ones (an oversized head may even pass a few bytes from the limit
    // in one of them). Whatever was handed on before must be the same.
    using Status = raven::RequestParser::Status;
    auto refusal = [](Status s) { return s != Status::NeedMore && s != Status::Complete; };
    if (whole.last == pieces.last) {
        require(whole.events == pieces.events);
    } else {
        require(refusal(whole.last) || refusal(pieces.last));
        // One side may stop inside a body the other read further.
        const auto &shorter = whole.events.size() < pieces.events.size() ? whole.events : pieces.events;
        const auto &longer = whole.events.size() < pieces.events.size() ? pieces.events : whole.events;
        for (std::size_t i = 0; i < shorter.size(); ++i) {
            bool last = i + 1 == shorter.size();
            require(shorter[i] == longer[i] || (last && shorter[i].front() == 'B' && longer[i].front() == 'B' &&
                                                (longer[i].compare(0, shorter[i].size(), shorter[i]) == 0 ||
                                                 shorter[i].compare(0, longer[i].size(), longer[i]) == 0)));
        }
    }
    return 0;
}
