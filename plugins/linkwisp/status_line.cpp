/*
 * Scans raw response headers line by line and keeps the code of the last line that starts with
 * "HTTP/". After a redirect chain, the final response's status wins.
 */
#include "plugins/linkwisp/status_line.h"

namespace raven::linkwisp {

int lastStatusCode(std::string_view raw) {
    int code = 0;
    std::size_t lineStart = 0;
    while (lineStart < raw.size()) {
        std::size_t end = raw.find('\n', lineStart);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view line = raw.substr(lineStart, end - lineStart);
        if (line.substr(0, 5) == "HTTP/") {
            std::size_t space = line.find(' ');
            // At least three characters must follow the first space. For example, "HTTP/1.1 404
            // Not Found" gives "404". A line whose three characters are not all digits keeps the
            // code found earlier, and a trailing CR is never read.
            if (space != std::string_view::npos && space + 4 <= line.size()) {
                std::string_view digits = line.substr(space + 1, 3);
                bool ok = digits.size() == 3;
                int value = 0;
                for (char c : digits) {
                    ok = ok && c >= '0' && c <= '9';
                    value = value * 10 + (c - '0');
                }
                if (ok) code = value;
            }
        }
        lineStart = end + 1;
    }
    return code;
}

}  // namespace raven::linkwisp
