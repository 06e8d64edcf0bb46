// An answer as the exchange made it for HTTP/1.1, read back for an HTTP/2
// stream: the status and the fields a stream may carry (names lower-cased,
// the connection's own fields dropped), and where the body starts. The
// exchange stays the one place that forms answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace raven::engine {

struct H2AnswerHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t bodyAt = 0;  // offset of the body in the bytes read
};

// False when the bytes do not start with a whole HTTP/1.x answer head.
bool readHttp1Answer(std::string_view bytes, H2AnswerHead &head);

// Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade, TE:
// fields of one HTTP/1.1 connection, not allowed on a stream.
bool isConnectionField(std::string_view lowerName);

}  // namespace raven::engine
