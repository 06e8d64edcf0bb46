// Text from outside (visitors, posted pages, plug-ins) on its way into a
// console or log line: control characters shown escaped, so that a posted
// page cannot drive the operator's terminal, and values kept short and on
// their own line. Pure functions on GBK text, except escapeC1, which works on
// the UTF-8 a terminal gets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace raven {

// Bytes of one outside value a log line shows before the rest is left out.
inline constexpr std::size_t kLoggedValueLimit = 1024;

// Controls of GBK text as "\xNN" (lower-case hex): C0 but tab, DEL, and a
// byte 0x81..0x9F that is not the lead of a GBK pair (C1). With
// keepLineBreaks, LF and CR LF stay (the host's own entries hold them) and a
// lone CR is escaped. A GBK pair is never split: its trail byte is no control.
std::string escapeControls(std::string_view gbk, bool keepLineBreaks);

// The first limit bytes of GBK text (a pair is never cut in two) and, when
// more followed, "...[N bytes left out]".
std::string capLogText(std::string_view gbk, std::size_t limit = kLoggedValueLimit);

// "...[N bytes left out]", the note capLogText adds.
std::string leftOutNote(std::size_t bytes);

// An outside value for a log line: capped, and every control escaped, line
// breaks too, so that it can never start a line of its own.
std::string logValue(std::string_view gbk);

// UTF-8 for a terminal: C1 controls (U+0080..U+009F) as "\u00NN".
std::string escapeC1(std::string_view utf8);

}  // namespace raven
