#include "host/console/terminal_colour.h"

namespace raven {

TerminalColour terminalColour(StyleIndex index) {
    // Basic colour numbers: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white.
    switch (index) {
        case StyleIndex::Red: return {196, 1, true};
        case StyleIndex::Green: return {46, 2, true};
        case StyleIndex::Yellow: return {226, 3, true};
        case StyleIndex::Pink: return {135, 5, true};   // 144,0,255 lifted for a dark pane
        case StyleIndex::Blue: return {33, 4, true};    // 0,0,255 lifted for a dark pane
        case StyleIndex::Gray: return {244, 7, false};
        case StyleIndex::White: break;
    }
    return {15, 7, true};
}

}  // namespace raven
