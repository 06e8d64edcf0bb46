#include "host/plugins/header_text.h"

#include <algorithm>

namespace raven {

HeaderList parseHeaderText(std::string_view text) {
    HeaderList headers;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
            std::string name(piece.substr(0, colon));
            std::replace(name.begin(), name.end(), ' ', '-');
            headers.push_back({std::move(name), std::string(piece.substr(colon + 1))});
        }
        start = end + 2;
    }
    return headers;
}

}  // namespace raven
