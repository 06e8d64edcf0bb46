// The status code of a raw response-header text.
#pragma once

#include <string_view>

namespace raven::linkwisp {

// Code of the last "HTTP/..." status line (after redirects the final one);
// 0 when the text holds none.
int lastStatusCode(std::string_view rawHeaders);

}  // namespace raven::linkwisp
