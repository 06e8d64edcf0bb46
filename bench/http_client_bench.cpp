// The HTTP client against a local server: cost of one fresh-handle request
// (connection set-up included) for small and large bodies, both entry points.
#include <benchmark/benchmark.h>

#include <string>

#include "common/http_client.h"
#include "tests/common/test_http_server.h"

namespace {

// Each iteration fetches the same canned 200 answer whose body is range(0) bytes of 'x'. The
// `text` flag picks which of the two client entry points is timed.
void fetchBody(benchmark::State &state, bool text) {
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    const std::string response = raven::test::httpResponse("200 OK", "Content-Type: text/plain\r\n", body);
    raven::test::TestHttpServer server(
        [&](const raven::test::ReceivedRequest &) { return std::optional<std::string>(response); });
    const std::string url = server.url("/bench");
    for (auto _ : state) {
        std::string got = text ? raven::httpFetchText(url) : raven::httpFetchBytes(url);
        // A size mismatch marks the run as failed, so a cut-short fetch cannot show up as a faster
        // one.
        if (got.size() != body.size()) state.SkipWithError("short body");
        benchmark::DoNotOptimize(got);
    }
    // Only body bytes count. For example, Arg(1 << 20) over 100 iterations reports 104857600
    // bytes, with the answer's head excluded.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HttpFetchBytes(benchmark::State &state) { fetchBody(state, false); }
void BM_HttpFetchText(benchmark::State &state) { fetchBody(state, true); }

// Wall-clock time is measured, so waiting on the server counts and not only this thread's CPU
// time.
BENCHMARK(BM_HttpFetchBytes)->Arg(2)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_HttpFetchText)->Arg(2)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
