/*
 * Each GBK function steps through the text one character at a time with charLength, so a lead byte
 * and its trail are kept, cut or copied together. keptLength picks the cut point for the limits
 * and appendEscaped writes the hex escapes. escapeC1 is a separate byte scan over UTF-8.
 */
#include "common/log_text.h"

namespace raven {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool isTrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

// Length of the GBK character at i: 2 for a whole pair, else 1.
std::size_t charLength(std::string_view gbk, std::size_t i) {
    if (isLeadByte(static_cast<unsigned char>(gbk[i])) && i + 1 < gbk.size() &&
        isTrailByte(static_cast<unsigned char>(gbk[i + 1])))
        return 2;
    return 1;
}

// Bytes of the longest run of whole characters within limit.
std::size_t keptLength(std::string_view gbk, std::size_t limit) {
    if (gbk.size() <= limit) return gbk.size();
    std::size_t kept = 0;
    while (kept < gbk.size()) {
        std::size_t n = charLength(gbk, kept);
        if (kept + n > limit) break;
        kept += n;
    }
    return kept;
}

void appendEscaped(std::string &out, unsigned char c, const char *prefix) {
    out.append(prefix);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
}

}  // namespace

std::string escapeControls(std::string_view gbk, bool keepLineBreaks) {
    std::string out;
    out.reserve(gbk.size());
    for (std::size_t i = 0; i < gbk.size();) {
        std::size_t n = charLength(gbk, i);
        auto c = static_cast<unsigned char>(gbk[i]);
        // 0x81..0x9F alone, outside a pair, is a C1 control to a terminal.
        bool control = n == 1 && ((c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x81 && c <= 0x9F));
        // "\r\n" keeps its CR because an LF follows, while a lone CR, as in "a\rb", becomes
        // "\x0d".
        if (control && keepLineBreaks &&
            (c == '\n' || (c == '\r' && i + 1 < gbk.size() && gbk[i + 1] == '\n')))
            control = false;
        if (control)
            appendEscaped(out, c, "\\x");
        else
            out.append(gbk.substr(i, n));
        i += n;
    }
    return out;
}

std::string leftOutNote(std::size_t bytes) { return "...[" + std::to_string(bytes) + " bytes left out]"; }

// E.g. 1030 ASCII bytes with limit 1024 give the first 1024 bytes and "...[6 bytes left out]".
std::string capLogText(std::string_view gbk, std::size_t limit) {
    std::size_t kept = keptLength(gbk, limit);
    if (kept == gbk.size()) return std::string(gbk);
    return std::string(gbk.substr(0, kept)) + leftOutNote(gbk.size() - kept);
}

std::string logValue(std::string_view gbk) {
    // Cut first: the escapes neither count against the limit nor get cut.
    std::size_t kept = keptLength(gbk, kLoggedValueLimit);
    // Line breaks are escaped here too. Each kept control grows to four bytes, so the result can
    // be longer than the limit.
    std::string out = escapeControls(gbk.substr(0, kept), false);
    if (kept < gbk.size()) out += leftOutNote(gbk.size() - kept);
    return out;
}

std::string escapeC1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            appendEscaped(out, next, "\\u00");
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace raven
