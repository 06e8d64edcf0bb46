// What the console log needs from whatever shows the pane: the full-screen
// terminal, plain standard output, or a test's recorder. Texts are GBK.
#pragma once

#include "host/log/text_style.h"

#include <string_view>

namespace raven {

// Called with the console-log lock held, from any thread: an implementation
// must not call consoleLog and must not block on its own drawing thread.
class ConsoleView {
public:
    virtual ~ConsoleView() = default;
    // Adds text at the end of the pane in the given style and keeps the end in view.
    virtual void append(const TextStyle &style, StyleIndex index, std::string_view text) = 0;
    // Replaces everything in the pane.
    virtual void replaceAll(std::string_view text) = 0;
};

}  // namespace raven
