// Conversions of outside bytes: replacement instead of failure, GBK texts
// without zero bytes, and GBK that came from UTF-8 converting back unchanged.
#include "common/encoding.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using raven::fuzz::require;
    std::string_view in(reinterpret_cast<const char *>(data), size);

    std::string gbk = raven::utf8ToGbk(in);
    require(gbk.find('\0') == std::string::npos);
    std::string utf8 = raven::gbkToUtf8Text(gbk);
    require(raven::utf8ToGbk(utf8) == gbk);

    std::string withZero = raven::gbkToUtf8(in);
    require(withZero.empty() || withZero.back() == '\0');
    raven::convertCharset(in, "GBK", "UTF-8");
    raven::utf16ToUtf8(in);
    return 0;
}
