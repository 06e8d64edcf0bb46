// Costs of the plug-in's request path: the slow key hash (paid once per stored
// key and once per set-key check), form decoding, path checks and store lookups.
#include "plugins/linkwisp/form.h"
#include "plugins/linkwisp/key_hash.h"
#include "plugins/linkwisp/sqlite_link_store.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace raven::linkwisp;

// The key is a constant, so each iteration times one full hash of the same 11-byte input.
static void BM_HashKey(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(hashKey("set-key-123"));
}
BENCHMARK(BM_HashKey)->Unit(benchmark::kMillisecond);

static void BM_VerifyHashedKey(benchmark::State &state) {
    // The stored hash is made once, outside the timed loop, so only the check of a matching key is
    // timed.
    const std::string stored = hashKey("set-key-123");
    for (auto _ : state) benchmark::DoNotOptimize(verifyKey(stored, "set-key-123"));
}
BENCHMARK(BM_VerifyHashedKey)->Unit(benchmark::kMillisecond);

static void BM_SuperPasswordMatch(benchmark::State &state) {
    std::string list;
    // Builds range(0) codes, each followed by a comma; Arg(2) gives "code-0,code-1,". The probe
    // equals none of them, so every run times a miss.
    for (int i = 0; i < state.range(0); ++i) list += "code-" + std::to_string(i) + ",";
    for (auto _ : state) benchmark::DoNotOptimize(isSuperPassword(list, "code-unknown"));
}
BENCHMARK(BM_SuperPasswordMatch)->Arg(1)->Arg(10)->Arg(100);

static void BM_DecodeSetForm(benchmark::State &state) {
    std::string body = "param_url=%2Fabc&param_key=k&param_content=";
    while (body.size() < static_cast<std::size_t>(state.range(0))) body += "%D6%D0+text%26more%3D";
    for (auto _ : state) benchmark::DoNotOptimize(decodeForm(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeSetForm)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

static void BM_PathCheckAndEncode(benchmark::State &state) {
    // The path holds four bytes above 0x7F, so both the check and the encoder meet non-ASCII
    // input.
    const std::string path = "/docs/\xD6\xD0\xCE\xC4/page-1";
    for (auto _ : state) {
        benchmark::DoNotOptimize(shortPathAcceptable(path));
        benchmark::DoNotOptimize(encodePathForUrl(path));
    }
}
BENCHMARK(BM_PathCheckAndEncode);

// findFirst among N rows of the shipped schema (indexed on su_url).
static void BM_FindFirst(benchmark::State &state) {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the name is kept in a writable
    // std::string.
    std::string dir = std::filesystem::temp_directory_path() / "linkwisp-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("no temp dir");
        return;
    }
    // The table and index are created through a raw handle that is closed before the store opens
    // the same file.
    const std::string db = dir + "/data.db";
    sqlite3 *h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h,
                 "CREATE TABLE su_url (su_url TEXT NOT NULL, authKey TEXT, setKey TEXT, time_creat TEXT);"
                 "CREATE INDEX su_url_by_path ON su_url (su_url);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
    {
        SqliteLinkStore store;
        store.openStore(db);
        sqlite3 *w = nullptr;
        sqlite3_open(db.c_str(), &w);
        // A single BEGIN/COMMIT wraps all N inserts, so they commit once rather than once per row.
        sqlite3_exec(w, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < state.range(0); ++i) {
            std::string sql = "INSERT INTO su_url VALUES ('/p" + std::to_string(i) + "', 'a', 'k', '1')";
            sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(w, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(w);
        // The probe is the middle row; Arg(1000) looks up "/p500".
        const std::string target = "/p" + std::to_string(state.range(0) / 2);
        for (auto _ : state) benchmark::DoNotOptimize(store.findFirst(target));
    }
    // The inner scope has already destroyed the store, so its database file is no longer held when
    // the directory is deleted.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FindFirst)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
