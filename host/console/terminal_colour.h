// How the seven console colours are shown on a terminal: an xterm 256-colour
// index close to the style's colour but legible on a dark background, and the
// nearest of the eight basic colours for terminals without 256.
#pragma once

#include "host/log/text_style.h"

namespace raven {

struct TerminalColour {
    short index256;
    short basic;  // COLOR_* value, 0..7
    bool bright;  // basic colour shown bold
};

TerminalColour terminalColour(StyleIndex index);

}  // namespace raven
