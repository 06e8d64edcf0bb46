#include "host/console/command_words.h"

namespace raven {

std::vector<std::string_view> splitCommandWords(std::string_view line) {
    std::vector<std::string_view> words;
    if (line.empty()) return words;
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos) {
            words.push_back(line.substr(start));
            break;
        }
        words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    // The piece after a final blank is not a word.
    if (line.back() == ' ') words.pop_back();
    return words;
}

std::string_view firstWord(const std::vector<std::string_view> &words) {
    return words.empty() ? std::string_view() : words.front();
}

}  // namespace raven
