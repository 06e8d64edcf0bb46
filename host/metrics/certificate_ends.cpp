/*
 * Keeps the certificate end table behind one mutex. A set replaces the whole table and a read
 * returns a copy, so a scrape never sees a table half set.
 */
#include "host/metrics/certificate_ends.h"

#include <mutex>

namespace raven::metrics {
namespace {

std::mutex endsMutex;
CertificateEnds &table() {
    static CertificateEnds ends;  // guarded by endsMutex
    return ends;
}

}  // namespace

void setCertificateEnds(CertificateEnds ends) {
    std::lock_guard lock(endsMutex);
    table() = std::move(ends);
}

CertificateEnds certificateEnds() {
    std::lock_guard lock(endsMutex);
    return table();
}

}  // namespace raven::metrics
