#include "common/encoding.h"

#include <iconv.h>

#include <cerrno>

namespace raven {
namespace {

// Bytes to step over when the character at p cannot be converted: its whole
// length in the source encoding, so one character gives one replacement.
std::size_t badCharLength(const std::string &from, const unsigned char *p, std::size_t left) {
    if (from == "UTF-8") {
        std::size_t n = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 && p[0] < 0xE0 ? 2 : 1;
        if (n > left) return 1;
        for (std::size_t i = 1; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return 1;
        return n;
    }
    if (from == "UTF-16LE") {
        if (left >= 4 && p[1] >= 0xD8 && p[1] <= 0xDB) return 4;
        return left >= 2 ? 2 : 1;
    }
    if (from == "GBK") return p[0] >= 0x81 && p[0] <= 0xFE && left >= 2 ? 2 : 1;
    return 1;
}

// glibc loads the GBK and UTF-16 tables as modules with the first descriptor
// that needs them and unloads them with the last. One descriptor of each
// kind kept for the process's life makes that a single load, done before
// any other conversion, instead of loads and unloads racing between threads.
void keepModulesLoaded() {
    // Never closed: closing the last one would unload its module.
    static const iconv_t kept[] = {iconv_open("UTF-8", "GBK"), iconv_open("GBK", "UTF-8"),
                                   iconv_open("UTF-16LE", "GBK"), iconv_open("UTF-8", "UTF-16LE")};
    (void)kept;
}

// One iconv descriptor per call: glibc descriptors are not safe to share.
class Converter {
public:
    Converter(const char *to, const char *from) : cd_((keepModulesLoaded(), iconv_open(to, from))), from_(from) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of in; an invalid or incomplete sequence becomes one
    // replacement character and conversion goes on after it.
    std::string run(std::string_view in, std::string_view replacement) {
        std::string out;
        if (!ok() || in.empty()) return out;
        out.resize(in.size() * 2 + 16);
        char *src = const_cast<char *>(in.data());
        std::size_t srcLeft = in.size();
        std::size_t used = 0;
        while (srcLeft > 0) {
            char *dst = out.data() + used;
            std::size_t dstLeft = out.size() - used;
            std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (r != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
            } else {  // EILSEQ or EINVAL: skip the character, emit the replacement
                std::size_t skip = badCharLength(from_, reinterpret_cast<unsigned char *>(src), srcLeft);
                src += skip;
                srcLeft -= skip;
                if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
                out.replace(used, replacement.size(), replacement);
                used += replacement.size();
            }
        }
        // Flush any shift state (stateful encodings).
        char *dst = out.data() + used;
        std::size_t dstLeft = out.size() - used;
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        used = out.size() - dstLeft;
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
    std::string from_;
};

std::string convert(const char *to, const char *from, std::string_view in, std::string_view replacement) {
    Converter c(to, from);
    return c.run(in, replacement);
}

std::string_view upToZero(std::string_view s) {
    std::size_t z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

}  // namespace

std::string utf8ToGbk(std::string_view utf8) {
    if (utf8.empty()) return {};
    std::string gbk = convert("GBK", "UTF-8", utf8, "?");
    gbk.resize(upToZero(gbk).size());
    return gbk;
}

std::string gbkToUtf16(std::string_view gbk, bool dropTerminator) {
    gbk = upToZero(gbk);
    if (gbk.empty()) return {};
    std::string utf16 = convert("UTF-16LE", "GBK", gbk, std::string_view("?\0", 2));
    if (!dropTerminator) utf16.append(2, '\0');
    return utf16;
}

std::string utf16ToUtf8(std::string_view utf16) {
    if (utf16.size() < 2) return {};
    return convert("UTF-8", "UTF-16LE", utf16.substr(0, utf16.size() / 2 * 2), "?");
}

std::string gbkToUtf8(std::string_view gbk) {
    return utf16ToUtf8(gbkToUtf16(gbk, false));
}

std::string gbkToUtf8Text(std::string_view gbk) {
    gbk = upToZero(gbk);
    if (gbk.empty()) return {};
    return convert("UTF-8", "GBK", gbk, "?");
}

std::string convertCharset(std::string_view bytes, std::string_view fromCharset, std::string_view toCharset,
                           std::size_t skip) {
    if (bytes.empty()) return {};
    std::string from(fromCharset.empty() ? "UTF-8" : fromCharset);
    std::string to(toCharset.empty() ? "GBK" : toCharset);
    Converter c(to.c_str(), from.c_str());
    if (!c.ok()) return {};
    std::string out = c.run(bytes, "?");
    if (skip >= out.size()) return {};
    out.erase(0, skip);
    return out;
}

}  // namespace raven
