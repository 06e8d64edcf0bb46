/*
 * Formats one access record as text. appendAccessLine writes the fields in combined-log order.
 * Free text goes through appendEscaped, or through appendQuoted, which shows an empty field as
 * "-". The end time goes through appendLocalTime, and the line ends with the duration rounded to
 * milliseconds.
 */
#include "host/log/access_line.h"

#include <cstdio>

namespace raven {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendQuoted(std::string &out, std::string_view text) {
    out.push_back('"');
    if (text.empty())
        out.push_back('-');
    else
        appendEscaped(out, text);
    out.push_back('"');
}

// "14/Dec/2026:11:12:51 +0000", English month names whatever the locale.
void appendLocalTime(std::string &out, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    // tm_gmtoff is seconds east of UTC: -19800 becomes -330 minutes and is printed as "-0530".
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char buf[48];
    // The modulo keeps the month index inside the table.
    int n = std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
                          kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                          offset / 60, offset % 60);
    // snprintf returns the length it would have written, so a truncated result is clamped to what
    // the buffer holds.
    if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

}  // namespace

std::size_t AccessRecord::size() const {
    // An estimate: the struct plus the strings' lengths, not their allocated capacity.
    return sizeof(AccessRecord) + remoteIp.size() + method.size() + target.size() + referer.size() +
           userAgent.size();
}

void appendEscaped(std::string &out, std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out.append("\\x");
            // The high nibble comes first, then the low one: byte 0x1B becomes "\x1B".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(ch);
        }
    }
}

void appendAccessLine(std::string &out, const AccessRecord &r) {
    appendEscaped(out, r.remoteIp.empty() ? std::string_view("-") : std::string_view(r.remoteIp));
    out.append(" - - [");
    appendLocalTime(out, r.endedAt);
    out.append("] \"");
    appendEscaped(out, r.method);
    out.push_back(' ');
    appendEscaped(out, r.target);
    // Any version other than 10 or 20 is printed as HTTP/1.1.
    out.append(r.version == 10 ? " HTTP/1.0\" " : r.version == 20 ? " HTTP/2.0\" " : " HTTP/1.1\" ");
    out.append(std::to_string(r.status)).push_back(' ');
    out.append(std::to_string(r.bodyBytes)).push_back(' ');
    appendQuoted(out, r.referer);
    out.push_back(' ');
    appendQuoted(out, r.userAgent);
    std::int64_t micros = r.durationMicros < 0 ? 0 : r.durationMicros;
    // Rounded to the nearest millisecond: 4499 µs gives 4 ms, printed as "0.004". A negative
    // duration prints as 0.000.
    std::int64_t millis = (micros + 500) / 1000;
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, " %lld.%03lld\n", static_cast<long long>(millis / 1000),
                          static_cast<long long>(millis % 1000));
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace raven
