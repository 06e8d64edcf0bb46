/*
 * Splits header text on CRLF and keeps each piece that has a colon as a pair of name and value
 * views into the text. A name containing spaces is copied into the record's own list with its
 * spaces turned into dashes.
 */
#include "host/plugins/header_text.h"

#include <algorithm>

namespace raven {

HeaderText parseHeaderText(std::string_view text) {
    HeaderText out;
    std::size_t start = 0;
    // The <= runs once even for empty text and handles a trailing CRLF. For "A:1\r\n", the pieces
    // are "A:1" and then "", which has no colon and is skipped; start then becomes 7 and the loop
    // ends.
    while (start <= text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
            std::string_view name = piece.substr(0, colon);
            if (name.find(' ') != std::string_view::npos) {
                // emplace_front never moves existing nodes, so views taken from earlier copies
                // stay valid.
                std::string &copy = out.renamed.emplace_front(name);
                std::replace(copy.begin(), copy.end(), ' ', '-');
                name = copy;
            }
            out.fields.push_back({name, piece.substr(colon + 1)});
        }
        start = end + 2;
    }
    return out;
}

}  // namespace raven
