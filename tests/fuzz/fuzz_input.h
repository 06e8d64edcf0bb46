// Splits one fuzz input into text fields at 0x01 bytes, so a target can take
// several arguments from a single byte string.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace raven::fuzz {

inline std::vector<std::string_view> fields(const std::uint8_t *data, std::size_t size, std::size_t count) {
    std::string_view all(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        std::size_t cut = all.find('\x01');
        if (cut == std::string_view::npos) break;
        out.push_back(all.substr(0, cut));
        all.remove_prefix(cut + 1);
    }
    out.push_back(all);
    out.resize(count);
    return out;
}

// A property that must hold for every input: a broken one is a finding.
inline void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace raven::fuzz
