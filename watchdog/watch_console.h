// The watchdog's only visible state: its window's title and label, shown in
// the terminal. Texts are GBK inside and UTF-8 on the terminal.
#pragma once

#include "common/gbk_text.h"

#include <string>
#include <vector>

namespace raven {

inline constexpr auto kWatchTitleText = joinText("live check", kGbkColon);
inline const char *const kWatchTitle = kWatchTitleText.c_str();  // "live check："

// The label's lines, blank lines included.
inline const std::vector<std::string> kWatchLabelLines = {
    // 监测线程：
    std::string("\xBC\xE0\xB2\xE2\xCF\xDF\xB3\xCC") + kGbkColon,
    "",
    // 本程序运行时，会一直ping目录下的（ravenhost.exe）服务端的心跳包地址，如果3次未获取到回复，即会结束服务端并重新启动它。
    "\xB1\xBE\xB3\xCC\xD0\xF2\xD4\xCB\xD0\xD0\xCA\xB1\xA3\xAC\xBB\xE1\xD2\xBB\xD6\xB1ping\xC4\xBF\xC2\xBC\xCF\xC2\xB5\xC4\xA3\xA8ravenhost.exe\xA3\xA9\xB7\xFE\xCE\xF1\xB6\xCB\xB5\xC4\xD0\xC4\xCC\xF8\xB0\xFC\xB5\xD8\xD6\xB7\xA3\xAC\xC8\xE7\xB9\xFB" "3\xB4\xCE\xCE\xB4\xBB\xF1\xC8\xA1\xB5\xBD\xBB\xD8\xB8\xB4\xA3\xAC\xBC\xB4\xBB\xE1\xBD\xE1\xCA\xF8\xB7\xFE\xCE\xF1\xB6\xCB\xB2\xA2\xD6\xD8\xD0\xC2\xC6\xF4\xB6\xAF\xCB\xFC\xA1\xA3",
    "",
    "",
    // 注意：
    std::string("\xD7\xA2\xD2\xE2") + kGbkColon,
    "",
    // 1、如果修改心跳包地址、服务端exe程序名等，请修改相应的代码；
    "1\xA1\xA2\xC8\xE7\xB9\xFB\xD0\xDE\xB8\xC4\xD0\xC4\xCC\xF8\xB0\xFC\xB5\xD8\xD6\xB7\xA1\xA2\xB7\xFE\xCE\xF1\xB6\xCB" "exe\xB3\xCC\xD0\xF2\xC3\xFB\xB5\xC8\xA3\xAC\xC7\xEB\xD0\xDE\xB8\xC4\xCF\xE0\xD3\xA6\xB5\xC4\xB4\xFA\xC2\xEB\xA3\xBB"};

// Full screen: an alternate screen with the title and the label until
// closeWatchConsole. Plain: the same lines once on stdout.
void openWatchConsole(bool fullScreen);
void closeWatchConsole();

// One line below the label (a warning for the operator), GBK in, UTF-8 out.
// Any thread; the line goes out in one write.
void watchConsoleLine(const std::string &line);

}  // namespace raven
