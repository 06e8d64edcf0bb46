/*
 * Fills text-style records and maps the colour name of a console line to a style slot. setUpStyles
 * writes each of the seven slots once, with the same face and size, and only the colour differs,
 * packed by rgb.
 */
#include "host/log/text_style.h"

namespace raven {

void TextStyle::setUp(std::int32_t window, std::int32_t control, std::string_view face, std::int32_t effects,
                      std::int32_t size, std::int32_t offset, std::uint32_t colour) {
    windowId = window;
    controlId = control;
    font.face = std::string(face);
    // Only the five effect bits of FontSpec are kept: 37 & 31 gives 5, which is bold and
    // underline.
    font.effects = effects & 31;
    font.size = size;
    font.offset = offset;
    font.colour = colour;
}

StyleIndex styleForColour(std::string_view colour) {
    struct Entry { std::string_view name; StyleIndex index; };
    static constexpr Entry kOrder[] = {
        {"white", StyleIndex::White}, {"red", StyleIndex::Red},     {"pink", StyleIndex::Pink},
        {"blue", StyleIndex::Blue},   {"green", StyleIndex::Green}, {"yellow", StyleIndex::Yellow},
        {"gray", StyleIndex::Gray},
    };
    for (const Entry &e : kOrder)
        if (e.name == colour) return e.index;
    // Unknown names, and names cased differently such as "Red", fall back to White.
    return StyleIndex::White;
}

void setUpStyles(std::array<TextStyle, kStyleCount> &styles) {
    struct Entry { StyleIndex index; std::uint32_t colour; };
    // The order the styles are set up in at start-up.
    static constexpr Entry kColours[] = {
        {StyleIndex::Pink, rgb(144, 0, 255)}, {StyleIndex::Red, rgb(255, 0, 0)},
        {StyleIndex::Blue, rgb(0, 0, 255)},   {StyleIndex::Gray, rgb(128, 128, 128)},
        {StyleIndex::White, rgb(255, 255, 255)}, {StyleIndex::Green, rgb(0, 255, 0)},
        {StyleIndex::Yellow, rgb(255, 255, 0)},
    };
    for (const Entry &e : kColours)
        styles[static_cast<std::size_t>(e.index)].setUp(1, 1, "\xCB\xCE\xCC\xE5", 0, 13, 0, e.colour);
}

}  // namespace raven
