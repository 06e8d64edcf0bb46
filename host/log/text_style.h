// The seven coloured text styles of the console pane. A style is a plain
// record; how a colour is shown (ncurses pair, ANSI code) is the view's job.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace raven {

inline constexpr std::uint32_t kAutomaticColour = 0xFF000000u;

struct FontSpec {
    std::string face = "\xCB\xCE\xCC\xE5";  // 宋体
    std::int32_t size = 9;                   // points
    std::int32_t offset = 0;                 // baseline offset, points
    std::int32_t effects = 0;                // 1 bold, 2 italic, 4 underline, 8 strikeout, 16 protected
    std::uint32_t colour = kAutomaticColour; // red + green*256 + blue*65536
};

struct TextStyle {
    std::int32_t windowId = 0;
    std::int32_t controlId = 0;
    FontSpec font;

    void setUp(std::int32_t window, std::int32_t control, std::string_view face, std::int32_t effects,
               std::int32_t size, std::int32_t offset, std::uint32_t colour);
    std::uint8_t red() const { return font.colour & 0xFF; }
    std::uint8_t green() const { return (font.colour >> 8) & 0xFF; }
    std::uint8_t blue() const { return (font.colour >> 16) & 0xFF; }
};

// Style slots, in the order Console holds them.
enum class StyleIndex { White, Red, Green, Yellow, Pink, Blue, Gray };
inline constexpr std::size_t kStyleCount = 7;

constexpr std::uint32_t rgb(int r, int g, int b) {
    return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16;
}

// The colour name a console line asks for, compared exactly; anything else is white.
StyleIndex styleForColour(std::string_view colour);

// Start-up set-up of the seven styles: 宋体, 13 points, the system's colours.
void setUpStyles(std::array<TextStyle, kStyleCount> &styles);

}  // namespace raven
