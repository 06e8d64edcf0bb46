// config.ini content from outside: reading never fails, and a value written
// under a plain name reads back unchanged whatever the file held before.
#include "common/profile.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>

namespace {

bool plainName(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool plainValue(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    if (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t')) return false;
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) return false;
    return true;
}

// The key is in the section. Any one fallback can be a value the file holds
// ("=\x02" reads back "\x02"): the key is absent only when two different
// fallbacks both come back.
bool present(std::string_view content, std::string_view section, std::string_view key) {
    return raven::profileReadText(content, section, key, "\x02") != "\x02" ||
           raven::profileReadText(content, section, key, "\x03") != "\x03";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto f = raven::fuzz::fields(data, size, 4);
    std::string_view content = f[0], section = f[1], key = f[2], value = f[3];

    raven::profileSectionText(content, section);
    const bool had = present(content, section, key);
    std::string removed = raven::profileWriteText(content, section, key, std::nullopt);
    // Removing a key that is not there leaves every line as it was.
    if (!had) raven::fuzz::require(removed == content);

    if (plainName(section) && plainName(key) && plainValue(value)) {
        std::string written = raven::profileWriteText(content, section, key, value);
        raven::fuzz::require(raven::profileReadText(written, section, key, "\x02") == value);
        // A key that was not there before is gone again once removed.
        std::string gone = raven::profileWriteText(written, section, key, std::nullopt);
        if (!had) raven::fuzz::require(!present(gone, section, key));
    }
    return 0;
}
