// routeRequest: picking the plug-ins for one request and calling them, with
// a table of eight plug-ins of which two match, on one and on several threads.
#include "host/plugins/module_loader.h"
#include "host/plugins/plugin_manager.h"
#include "host/plugins/raven_plugin.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Only ever incremented, never read, so relaxed ordering is enough for both threads.
std::atomic<long> asks{0};

void countAsk(int32_t, intptr_t, const char *, const char *, const char *, const char *, const char *, const void *,
              intptr_t) {
    asks.fetch_add(1, std::memory_order_relaxed);
}

// In-memory modules: the "path" is the auth url the module answers with.
struct Module {
    std::string authUrl;
};
// Derives the auth url from the file name: "lib/shop.so" becomes "shop.so" and then "/shop/". With
// no slash, rfind gives npos and +1 wraps to 0, so the whole string is used. The last three
// characters are always dropped.
void *openModule(const char *path) {
    std::string p(path);
    std::string name = p.substr(p.rfind('/') + 1);
    return new Module{"/" + name.substr(0, name.size() - 3) + "/"};
}
// authUrl answers for whichever module was last passed to symbol on the same thread, so it is
// correct only when called after that lookup.
thread_local Module *lastModule = nullptr;
const char *authUrl() { return lastModule->authUrl.c_str(); }
void *symbol(void *module, const char *name) {
    lastModule = static_cast<Module *>(module);
    if (std::strcmp(name, RAVEN_PLUGIN_HTTP_ASK) == 0) return reinterpret_cast<void *>(&countAsk);
    if (std::strcmp(name, RAVEN_PLUGIN_GET_AUTH_URL) == 0) return reinterpret_cast<void *>(&authUrl);
    return nullptr;
}
bool closeModule(void *module) {
    delete static_cast<Module *>(module);
    return true;
}

struct Table {
    Table() {
        // Installs the in-memory open, symbol and close functions before any load.
        raven::setModuleApi({openModule, symbol, closeModule});
        raven::PluginManager manager;
        for (const char *name : {"shop", "cart", "user", "api", "img", "wiki", "blog", "news"})
            manager.load(std::string(name) + ".so");
    }
    // freeAll is called on a separate PluginManager object, not on the one that did the loading.
    ~Table() { raven::PluginManager().freeAll(); }
};

void BM_RouteRequest(benchmark::State &state) {
    // A function-local static, so the table is built once on the first call even with two threads,
    // and freed at program exit.
    static Table table;
    raven::RoutedRequest request;
    request.ip = "10.0.0.1";
    request.method = "GET";
    request.path = "/shop/api/items/42";
    request.headers = "Host:example\r\nAccept:*/*";
    for (auto _ : state) raven::routeRequest(request);
    state.SetItemsProcessed(state.iterations());
}
// With Threads(2), both threads share the single static table and the `asks` counter.
BENCHMARK(BM_RouteRequest)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
