// Splitting a typed console line into words: at every single blank, so two
// blanks in a row make an empty word and a leading blank an empty first word;
// a blank at the very end makes none; an empty line makes no words at all.
#pragma once

#include <string_view>
#include <vector>

namespace raven {

// The words point into line; the caller keeps line alive while using them.
std::vector<std::string_view> splitCommandWords(std::string_view line);

// The first word, or empty for a line without words.
std::string_view firstWord(const std::vector<std::string_view> &words);

}  // namespace raven
