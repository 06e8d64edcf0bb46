// Development certificates for a test's run directory: copied from the staged
// run directory when the build has made them, generated otherwise. Test
// targets that include this define RAVEN_TEST_SOURCE_DIR and RAVEN_TEST_DIST_DIR.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace raven::test {

inline bool provideDevCertificates(const std::string &runDir) {
    namespace fs = std::filesystem;
    fs::path staged = fs::path(RAVEN_TEST_DIST_DIR) / "ssl-cert";
    fs::path target = fs::path(runDir) / "ssl-cert";
    std::error_code ec;
    fs::create_directories(target, ec);
    bool copied = true;
    for (const char *name : {"server.cer", "server.key", "ca.crt", "server2.cer", "server2.key", "ca2.crt"}) {
        fs::copy_file(staged / name, target / name, fs::copy_options::overwrite_existing, ec);
        if (ec) copied = false;
    }
    if (copied) return true;
    std::string script = std::string(RAVEN_TEST_SOURCE_DIR) + "/scripts/make-dev-certs.sh";
    return std::system((script + " " + target.string() + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace raven::test
