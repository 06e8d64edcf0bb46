/*
 * Builds the date texts from a DateTime. localNow and httpDateNow read time() through localtime_r
 * or gmtime_r and convert it with toDateTime, then the formatters lay out the fields. Only
 * httpDateText checks the value, using daysInMonth and weekday, and it returns empty for anything
 * out of range; the others print the fields as given.
 */
#include "common/datetime.h"

#include <chrono>
#include <cstdio>

namespace raven {
namespace {

// Pads to two digits only: 5 gives "05", while 123 stays "123".
std::string twoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// 1900 is not a leap year, but 2000 is.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// 0 = Sunday; Sakamoto's method, valid for the Gregorian calendar.
int weekday(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February are counted as months of the previous year.
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// GBK bytes of 年 月 日 时 分 秒.
constexpr const char *kYear = "\xC4\xEA";
constexpr const char *kMonth = "\xD4\xC2";
constexpr const char *kDay = "\xC8\xD5";
constexpr const char *kHour = "\xCA\xB1";
constexpr const char *kMinute = "\xB7\xD6";
constexpr const char *kSecond = "\xC3\xEB";

}  // namespace

DateTime toDateTime(const std::tm &tm) {
    // tm_year counts from 1900 and tm_mon counts from 0.
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

DateTime localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return toDateTime(tm);
}

std::string formatDateTime(std::string_view format) { return formatDateTime(format, localNow()); }

// format is ignored, so every name gives the same layout.
std::string formatDateTime(std::string_view /*format*/, const DateTime &t) {
    return std::to_string(t.year) + "-" + twoDigits(t.month) + "-" + twoDigits(t.day) + " " + twoDigits(t.hour) +
           ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
}

std::string unixTimestampText() {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return std::to_string(seconds);
}

std::string httpDateText(const DateTime &t) {
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Any field out of range, including 29 February in a non-leap year, yields an empty string
    // instead of a wrong date.
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > daysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
        t.second < 0 || t.second > 59)
        return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday(t.year, t.month, t.day)],
                  t.day, kMonths[t.month - 1], t.year, t.hour, t.minute, t.second);
    return buf;
}

std::string httpDateNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Uses gmtime_r, not localtime_r, so the stamp really is GMT as the text says.
    gmtime_r(&now, &tm);
    return httpDateText(toDateTime(tm));
}

std::string dateTimeAsText(const DateTime &t) {
    std::string s = std::to_string(t.year) + kYear + std::to_string(t.month) + kMonth + std::to_string(t.day) + kDay;
    // Shows the time fields up to the last non-zero one: 5:00:02 keeps the zero minute, 5:30:00
    // drops the seconds, and 0:00:00 leaves only the date.
    if (t.second != 0)
        s += std::to_string(t.hour) + kHour + std::to_string(t.minute) + kMinute + std::to_string(t.second) + kSecond;
    else if (t.minute != 0)
        s += std::to_string(t.hour) + kHour + std::to_string(t.minute) + kMinute;
    else if (t.hour != 0)
        s += std::to_string(t.hour) + kHour;
    return s;
}

}  // namespace raven
