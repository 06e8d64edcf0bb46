// The connection setting of the PostgreSQL store as lines may show it: the
// setting can hold a password, and no line carries it in the clear.
#pragma once

#include <string>
#include <string_view>

namespace raven::linkwisp {

// What is shown in place of a setting that does not parse: libpq's own
// message would quote it, password and all.
inline constexpr const char *kUnreadableSetting = "unreadable connection setting";

// libpq can parse the setting (a URL or "key=value" words).
bool dbUrlReadable(const std::string &url);

// "postgresql://user:****@host:port/dbname" rebuilt from the parsed setting
// (a URL or "key=value" words); the password, when present, is always
// "****". "(unreadable connection setting)" when libpq cannot parse it.
std::string describeDbUrl(const std::string &url);

// The password the setting holds (decoded), empty when none.
std::string dbUrlPassword(const std::string &url);

// text with every occurrence of secret replaced by "****"; the first line
// only, capped, for a database error message shown on a console line.
std::string scrubbedLine(std::string_view text, std::string_view secret);

}  // namespace raven::linkwisp
