#include "common/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace raven {
namespace {

// Local time eight hours east of UTC for one test, written out in POSIX form
// so that it holds without tzdata (a zone name glibc cannot find silently
// means UTC).
class EightHoursEast {
public:
    EightHoursEast() {
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    ~EightHoursEast() {
        unsetenv("TZ");
        tzset();
    }
    EightHoursEast(const EightHoursEast &) = delete;
    EightHoursEast &operator=(const EightHoursEast &) = delete;
    static bool inEffect() {
        std::tm local{};
        std::time_t epoch = 0;
        localtime_r(&epoch, &local);
        return local.tm_hour == 8;
    }
};

TEST(FormatDateTime, PadsEveryFieldAfterTheYear) {
    struct Case { DateTime t; const char *want; };
    const Case cases[] = {
        {{2019, 8, 21, 4, 13, 56}, "2019-08-21 04:13:56"},
        {{2019, 12, 31, 23, 5, 9}, "2019-12-31 23:05:09"},
        {{2020, 1, 1, 0, 0, 0}, "2020-01-01 00:00:00"},
        {{2024, 3, 7, 9, 5, 0}, "2024-03-07 09:05:00"},
    };
    for (const Case &c : cases) EXPECT_EQ(formatDateTime("a", c.t), c.want);
}

TEST(UnixTimestampText, IsTheStandardUnixTimeWhateverTheZone) {
    // The clock's own zone must not shift it: compare against the system clock.
    long long before = 0, after = 0;
    std::string text;
    {
        EightHoursEast zone;
        ASSERT_TRUE(zone.inEffect());
        before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count();
        text = unixTimestampText();
        after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    }
    ASSERT_EQ(text.size(), 10u);
    long long value = std::stoll(text);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

TEST(HttpDateText, FollowsRfc1123WithTheRightWeekday) {
    struct Case { DateTime t; const char *want; };
    const Case cases[] = {
        {{2019, 8, 21, 4, 13, 56}, "Wed, 21 Aug 2019 04:13:56 GMT"},
        {{2024, 2, 29, 23, 59, 59}, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {{2000, 1, 1, 0, 0, 0}, "Sat, 01 Jan 2000 00:00:00 GMT"},
        {{2023, 2, 29, 0, 0, 0}, ""},  // no such day
        {{2023, 13, 1, 0, 0, 0}, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(httpDateText(c.t), c.want);
}

TEST(HttpDateNow, IsTheCurrentGmtTime) {
    std::time_t before = 0, after = 0;
    std::string text;
    {
        EightHoursEast zone;
        ASSERT_TRUE(zone.inEffect());
        before = std::time(nullptr);
        text = httpDateNow();
        after = std::time(nullptr);
    }
    // One of the seconds the call took, in GMT: the whole text, so an hour or a
    // day rolling over meanwhile is no failure and the local time would be one.
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        matched = text == httpDateText(toDateTime(tm));
    }
    EXPECT_TRUE(matched) << text;
    EXPECT_EQ(text.substr(text.size() - 4), " GMT");
}

TEST(DateTimeAsText, DropsTrailingZeroFields) {
    struct Case { DateTime t; const char *utf8; };
    const Case cases[] = {
        {{2019, 2, 21, 5, 31, 2}, "2019年2月21日5时31分2秒"},
        {{2024, 3, 7, 9, 5, 0}, "2024年3月7日9时5分"},
        {{2019, 2, 21, 5, 0, 0}, "2019年2月21日5时"},
        {{2019, 2, 21, 0, 0, 0}, "2019年2月21日"},
        {{2019, 2, 21, 0, 0, 7}, "2019年2月21日0时0分7秒"},
    };
    // GBK bytes of the suffixes, in the order 年月日时分秒.
    const std::string gbk[] = {"\xC4\xEA", "\xD4\xC2", "\xC8\xD5", "\xCA\xB1", "\xB7\xD6", "\xC3\xEB"};
    const std::string utf8[] = {"年", "月", "日", "时", "分", "秒"};
    for (const Case &c : cases) {
        std::string want = c.utf8;
        for (int i = 0; i < 6; ++i)
            for (std::size_t p; (p = want.find(utf8[i])) != std::string::npos;) want.replace(p, utf8[i].size(), gbk[i]);
        EXPECT_EQ(dateTimeAsText(c.t), want) << c.utf8;
    }
}

}  // namespace
}  // namespace raven
