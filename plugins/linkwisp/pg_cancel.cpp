#include "plugins/linkwisp/pg_cancel.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <mutex>
#include <thread>

namespace raven::linkwisp {
namespace {

// A cancel thread may outlive the plug-in's unload while the server stays
// frozen: this module (and libpq with it) then stays mapped for the rest of
// the process, so the thread never returns into released code.
void keepModuleMapped() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<void *>(&keepModuleMapped), &self) && self.dli_fname)
            ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // the handle is never closed
    });
}

}  // namespace

void cancelInBackground(pg_conn *conn) {
    if (!conn) return;
    PGcancel *cancel = PQgetCancel(conn);  // independent of conn, which may be closed right after
    if (!cancel) return;
    keepModuleMapped();
    std::thread([cancel] {
        char reason[256];
        PQcancel(cancel, reason, sizeof reason);  // best effort: the connection is dropped either way
        PQfreeCancel(cancel);
    }).detach();
}

}  // namespace raven::linkwisp
