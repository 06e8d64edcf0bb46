// The three date and time texts of the system: the console/log stamp, the Unix
// timestamp and the RFC 1123 date, plus the date-time written into file names.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace raven {

// A local calendar date and time of day, one-second resolution.
struct DateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;
    int second = 0;
};

DateTime localNow();
DateTime toDateTime(const std::tm &tm);

// Format "a" (the default and the only name in use): 2024-03-07 09:05:00.
// Unknown names fall back to "a".
std::string formatDateTime(std::string_view format = "a");
std::string formatDateTime(std::string_view format, const DateTime &time);

// The standard Unix time in seconds, as decimal text (10 digits for current dates).
std::string unixTimestampText();

// "Wed, 21 Aug 2019 04:13:56 GMT" for the given value, taken as it stands (no
// zone conversion); empty when the value is not a valid date.
std::string httpDateText(const DateTime &time);

// The current time in GMT as an RFC 1123 date.
std::string httpDateNow();

// 2019年2月21日5时31分2秒, 2019年2月21日5时31分, 2019年2月21日5时 or 2019年2月21日 (GBK),
// dropping trailing zero fields: used in log file names.
std::string dateTimeAsText(const DateTime &time);

}  // namespace raven
