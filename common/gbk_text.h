// The GBK full-width colon '：' that ends the label of nearly every console,
// log and page text, named once. kGbkColon is a plain char array so that it
// joins std::string the way a literal does; joinText builds a constant that
// must stay one piece of text (a label, a table entry) at compile time.
#pragma once

#include <cstddef>
#include <string_view>

namespace raven {

inline constexpr char kGbkColon[] = "\xA3\xBA";

// Text of N - 1 bytes and its terminating NUL, made by joinText.
template <std::size_t N>
struct JoinedText {
    char bytes[N]{};
    constexpr std::string_view view() const { return {bytes, N - 1}; }
    constexpr const char *c_str() const { return bytes; }
};

// The literals (or char arrays such as kGbkColon) one after the other.
template <std::size_t... N>
consteval JoinedText<(N + ...) - sizeof...(N) + 1> joinText(const char (&...parts)[N]) {
    JoinedText<(N + ...) - sizeof...(N) + 1> out;
    std::size_t at = 0;
    auto append = [&](const char *part, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) out.bytes[at++] = part[i];
    };
    (append(parts, N - 1), ...);
    return out;
}

}  // namespace raven
