/*
 * Builds the file sets of the server's two TLS contexts from a fixed table, hands them to the
 * SocketEngine at start-up or on reload, and publishes each loaded certificate's end of validity
 * to the expiry gauge. contextFiles joins kPlaces and kCaFiles by index into paths under the run
 * directory and reads the key password setting at each call, so a reload uses the password as it
 * is then. setupTlsContexts installs index 0 with serverNameRoutine before adding index 1.
 * reloadTlsContexts puts both in service together or neither.
 */
#include "host/http/tls_contexts.h"

#include "common/gbk_text.h"
#include "common/run_dir.h"
#include "host/http/http_service.h"
#include "host/http/http_settings.h"
#include "host/http/socket_engine.h"
#include "host/log/console_log.h"
#include "host/metrics/certificate_ends.h"

#include <vector>

namespace raven {
namespace {

// The contexts by index: the default one, then the one for named servers.
// label: the expiry gauge's `server` label ("https" as the server's other
// figures say it; the named context beside it).
struct ContextPlace {
    // Stem of the certificate (.cer) and key (.key) files.
    const char *name;   // of its files under ssl-cert/
    const char *label;
    // Passed through as TlsContextFiles::verifyMode; loadContext turns 1 into verify_peer, so the
    // default context verifies its peer and the named one does not.
    int verifyMode;
    const char *passwordKey;
    const char *passwordDefault;
};
constexpr ContextPlace kPlaces[] = {{"server", "https", 1, "ssl_key_password", "860271"},
                                    {"server2", "https-sni", 0, "ssl_key_password2", "vqzk"}};
// Indexed in step with kPlaces, so both arrays need the same length.
constexpr const char *kCaFiles[] = {"ssl-cert/ca.crt", "ssl-cert/ca2.crt"};

// index must be below std::size(kPlaces); nothing here checks it.
TlsContextFiles contextFiles(std::size_t index) {
    const ContextPlace &place = kPlaces[index];
    std::string stem = std::string("ssl-cert/") + place.name;
    // Braced in TlsContextFiles field order: verify mode, certificate, key, password, CA file.
    return {place.verifyMode, runPath(stem + ".cer"), runPath(stem + ".key"),
            httpSetting(place.passwordKey, place.passwordDefault), runPath(kCaFiles[index])};
}

// The gauge follows the set in service.
void publishCertificateEnds(const SocketEngine &server) {
    // One entry per context in service, by index; 0 means no certificate end was read.
    std::vector<std::int64_t> ends = server.tlsCertificateEnds();
    metrics::CertificateEnds named;
    // Only as many entries as there are labels get one; a context without an end gets no gauge
    // entry.
    for (std::size_t i = 0; i < ends.size() && i < std::size(kPlaces); ++i)
        if (ends[i] > 0) named.emplace_back(kPlaces[i].label, ends[i]);
    metrics::setCertificateEnds(std::move(named));
}

}  // namespace

int setupTlsContexts(SocketEngine &server) {
    TlsContextFiles first = contextFiles(0);
    TlsContextFiles second = contextFiles(1);
    // The result returned below reports only the second context; setup's own result is not used
    // here.
    server.setupTlsContext(first.verifyMode, first.certFile, first.keyFile, first.keyPassword, first.caFile,
                           serverNameRoutine);
    int index = server.addTlsContext(second.verifyMode, second.certFile, second.keyFile, second.keyPassword,
                                     second.caFile);
    // The gauge is published only when the second context loaded.
    if (index >= 0) publishCertificateEnds(server);
    return index;
}

bool reloadTlsContexts(SocketEngine &server) {
    // Both contexts load before anything is swapped; the fault is the first file that failed.
    std::optional<TlsLoadFault> fault = server.reloadTlsContexts({contextFiles(0), contextFiles(1)});
    if (fault) {
        consoleLog("server/https",
                   std::string("cert reload fail") + kGbkColon + fault->file + "(" + fault->reason + ").", "red");
        return false;
    }
    publishCertificateEnds(server);
    consoleLog("server/https", "cert reload success.", "yellow");
    return true;
}

// The name is not consulted: onServerName uses the index i as contexts[i-1], so 1 selects the
// second context and 0 or an index past the table leaves the default.
int serverNameRoutine(std::string_view) { return httpService().sniIndex; }

}  // namespace raven
