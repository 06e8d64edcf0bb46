/*
 * Reads the HTTP settings from section sys of config.ini in the run directory anew on every call
 * and turns them into a bind address or whole numbers.
 */
#include "host/http/http_settings.h"

#include "common/local_address.h"
#include "common/markers.h"
#include "common/profile.h"
#include "common/run_dir.h"

#include <cstdlib>

namespace raven {

std::string httpSetting(const char *key, const char *fallback) {
    return profileRead(runPath("config.ini"), "sys", key, fallback);
}

std::string bindAddress() {
    std::string ip = trimSpaces(httpSetting("bind_ip", ""));
    // An empty or all-space bind_ip falls back to the local IPv4 address.
    return ip.empty() ? localIpv4Address() : ip;
}

std::uint64_t positiveSetting(const char *key, std::uint64_t fallback) {
    std::string text = trimSpaces(httpSetting(key, ""));
    char *end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    // Trailing text is ignored here: "30s" gives 30, while "", "0" and "-5" give the fallback; the
    // minus check is there because strtoull would accept a negative and wrap it.
    if (text.empty() || end == text.c_str() || text[0] == '-' || n == 0) return fallback;
    return n;
}

std::uint64_t countSetting(const char *key, std::uint64_t fallback) {
    std::string text = trimSpaces(httpSetting(key, ""));
    char *end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    // Unlike positiveSetting, trailing text is refused: "30s" gives the fallback while "0" gives
    // 0.
    if (text.empty() || end == text.c_str() || *end != '\0' || text[0] == '-') return fallback;
    return n;
}

std::uint64_t maxBodyBytes() { return positiveSetting("max_body_bytes", 67108864); }

}  // namespace raven

namespace raven {

std::string trustedProxiesText() { return trimSpaces(httpSetting("trusted_proxies", "")); }

}  // namespace raven
