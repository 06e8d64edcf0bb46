// A plugtest report for people (text) and for scripts (JSON). Texts from the
// plug-in are GBK: both turn them into UTF-8. What a plug-in wrote is never
// let through as terminal control: the text form shows control bytes (C0,
// DEL, C1) and bytes that are no UTF-8 as \xHH, and line breaks as \r \n;
// JSON escapes what its grammar asks and gives a body that is no UTF-8 in
// base64 ("bodyBase64").
#pragma once

#include "ravenhost/plugtest.h"

#include <string>
#include <string_view>
#include <vector>

namespace ravenhost::plugtest {

std::string textReport(std::string_view plugin, const std::vector<Step> &steps, const Report &report);
std::string jsonReport(std::string_view plugin, const Report &report);

// Bytes shown on one terminal line: valid UTF-8 kept but for its control
// characters, everything else as \xHH (a backslash as \\).
std::string terminalText(std::string_view bytes);

}  // namespace ravenhost::plugtest
