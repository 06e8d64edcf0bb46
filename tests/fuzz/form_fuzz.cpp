// Posted form bodies and the short paths in them: decoding keeps every byte
// (a zero byte only where the body had one or "%00"), fields are pieces of the
// form, and a path that passes the checks can only name its own place below
// the store's root once in a URL.
#include "plugins/linkwisp/form.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>

using raven::fuzz::require;
namespace lw = raven::linkwisp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto f = raven::fuzz::fields(data, size, 2);

    std::string form = lw::decodeForm(f[0]);
    require(form.size() <= f[0].size());
    const std::string_view body = f[0];
    require(form.find('\0') == std::string::npos ||
            body.find('\0') != std::string_view::npos || body.find("%00") != std::string_view::npos);
    std::string field = lw::formField(form, "path=");
    require(field.empty() || form.find(field) != std::string::npos);
    require(field.find('&') == std::string::npos);
    std::string last = lw::lastFormField(form, "content=");
    require(last.empty() || form.find(last) != std::string::npos);

    std::string path = lw::normalisePath(f[1]);
    require(!path.empty() && path.front() == '/');
    if (lw::shortPathAcceptable(path)) {
        std::string url = lw::encodePathForUrl(path);
        for (char c : url) {
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~' || c == '%' || c == '/';
            require(plain);
        }
        std::string padded = url + "/";
        require(padded.find("/../") == std::string::npos && padded.find("/./") == std::string::npos);
        require(url.find("//") == std::string::npos);
    }

    std::string escaped = lw::htmlEscape(f[1]);
    require(escaped.find('<') == std::string::npos && escaped.find('"') == std::string::npos);
    return 0;
}
