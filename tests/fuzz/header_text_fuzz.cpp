// Header text handed over by a plug-in: every header that comes out is a
// well-formed name and a value that cannot start another header line.
#include "host/plugins/header_text.h"
#include "tests/fuzz/fuzz_input.h"

using raven::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    raven::HeaderText parsed = raven::parseHeaderText(text);
    for (const raven::HeaderField &h : parsed.fields) {
        require(h.name.find(' ') == std::string_view::npos && h.name.find(':') == std::string_view::npos);
        require(h.name.find("\r\n") == std::string_view::npos && h.value.find("\r\n") == std::string_view::npos);
    }
    return 0;
}
