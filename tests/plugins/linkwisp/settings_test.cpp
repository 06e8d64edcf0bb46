// The "db" section of config.ini: the connection and its bounded numbers.
#include "plugins/linkwisp/settings.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace raven::linkwisp;

// Writes config.ini in a temp directory once per case, with a [sys] section ahead of the case's
// own text, reads it back through readSettings and compares the db url and three numbers; each row
// lists the expected pool, connect and statement values.
TEST(Settings, DatabaseNumbersKeepDefaultsAndRanges) {
    struct Case {
        std::string section;
        std::string url;
        int pool, connect, statement;
    };
    // An absent key, text that is not a whole number such as 3x or a blank, or a pool of
    // 999999999999 keeps the default, while a parsed number is clamped: pool 0 gives 1, connect -4
    // or 1 gives 2, connect 60 gives 5, statement 9 gives 100.
    const Case cases[] = {
        {"", "", 4, 3, 4000},
        {"[db]\r\nurl=postgresql://lw@h/links\r\n", "postgresql://lw@h/links", 4, 3, 4000},
        {"[db]\r\npool_size=8\r\nconnect_timeout_seconds=5\r\nstatement_timeout_ms=250\r\n", "", 8, 5, 250},
        {"[db]\r\npool_size=0\r\nconnect_timeout_seconds=1\r\nstatement_timeout_ms=9\r\n", "", 1, 2, 100},
        {"[db]\r\npool_size=999999999999\r\nconnect_timeout_seconds=60\r\nstatement_timeout_ms=600000\r\n", "", 4, 5,
         5000},
        {"[db]\r\npool_size=3x\r\nconnect_timeout_seconds=-4\r\nstatement_timeout_ms= \r\n", "", 4, 2, 4000},
    };
    raven::test::TempDir dir;
    for (const Case &c : cases) {
        raven::test::writeFile(dir.file("config.ini"), "[sys]\r\nurl_root=/p\r\n" + c.section);
        Settings s = readSettings(dir.file("config.ini"));
        EXPECT_EQ(s.dbUrl, c.url) << c.section;
        EXPECT_EQ(s.dbPoolSize, c.pool) << c.section;
        EXPECT_EQ(s.dbConnectTimeoutSeconds, c.connect) << c.section;
        EXPECT_EQ(s.dbStatementTimeoutMs, c.statement) << c.section;
    }
}
