// The end of validity of each certificate the host serves, by the HTTPS
// server's context ("https" the default, "https-sni" for clients naming a
// server), for the gauge
// ravenhost_certificate_expiry_timestamp_seconds{server}. Set at start-up and
// at each reload that put a set in service (console thread), read by the
// scrape; one mutex inside guards the table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace raven::metrics {

using CertificateEnds = std::vector<std::pair<std::string, std::int64_t>>;  // name, Unix time

void setCertificateEnds(CertificateEnds ends);
CertificateEnds certificateEnds();

}  // namespace raven::metrics
