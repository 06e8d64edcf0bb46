// The visitor-facing texts of the answer pages and the console prefixes (GBK).
#pragma once

#include "common/gbk_text.h"

#include <string_view>

namespace raven::linkwisp::texts {

// Taken from the shared GBK text header. handleSet puts it between a console line's head, such as
// "success", and its "ip(...)" fields.
inline constexpr std::string_view kColon = kGbkColon;                              // ：
// Every text here is GBK bytes written as escapes, so the bytes stay the same whatever encoding
// the source file is saved in. Each Chinese character takes two bytes, so this two-character label
// is four escapes.
inline constexpr std::string_view kBack = "\xB7\xB5\xBB\xD8";                      // 返回
inline constexpr std::string_view kCheckIt = "\xBC\xEC\xB2\xE9\xD2\xBB\xCF\xC2";   // 检查一下
// The label of the link to the published page on handleSet's success notice.
inline constexpr std::string_view kLookUp = "\xB2\xE9\xD4\xC4";                    // 查阅

// Create form
inline constexpr std::string_view kOperationFailed = "\xB2\xD9\xD7\xF7\xCA\xA7\xB0\xDC";  // 操作失败
// Where "url" sits among escaped bytes, adjacent literals join at compile time into one GBK text
// with ASCII inside.
inline constexpr std::string_view kCreateFailed = "\xB4\xB4\xBD\xA8\xCA\xA7\xB0\xDC";     // 创建失败
inline constexpr std::string_view kDeleted = "\xC9\xBE\xB3\xFD\xB3\xC9\xB9\xA6";          // 删除成功
inline constexpr std::string_view kDeleteFailed = "\xC9\xBE\xB3\xFD\xCA\xA7\xB0\xDC";     // 删除失败
// 请填写url地址、密码、授权码！
inline constexpr std::string_view kFillCreateFields =
    "\xC7\xEB\xCC\xEE\xD0\xB4" "url" "\xB5\xD8\xD6\xB7\xA1\xA2\xC3\xDC\xC2\xEB\xA1\xA2\xCA\xDA\xC8\xA8\xC2\xEB\xA3\xA1";
// 授权码无效！
inline constexpr std::string_view kBadAuthCode = "\xCA\xDA\xC8\xA8\xC2\xEB\xCE\xDE\xD0\xA7\xA3\xA1 ";
// url地址已存在，请更换！
inline constexpr std::string_view kUrlExists =
    "url" "\xB5\xD8\xD6\xB7\xD2\xD1\xB4\xE6\xD4\xDA\xA3\xAC\xC7\xEB\xB8\xFC\xBB\xBB\xA3\xA1 ";
// url地址不存在！
inline constexpr std::string_view kUrlMissing = "url" "\xB5\xD8\xD6\xB7\xB2\xBB\xB4\xE6\xD4\xDA\xA3\xA1 ";
// 保存失败，请重试！
inline constexpr std::string_view kStoreFailed =
    "\xB1\xA3\xB4\xE6\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xCA\xD4\xA3\xA1 ";
// 删除失败，请重试！
inline constexpr std::string_view kRemoveFailed =
    "\xC9\xBE\xB3\xFD\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xCA\xD4\xA3\xA1 ";

// Set form
inline constexpr std::string_view kSubmitFailed = "\xCC\xE1\xBD\xBB\xCA\xA7\xB0\xDC";  // 提交失败
// Heads handleSet's success notice, with kUpdated as its reason line; kSubmitFailed heads each of
// its failure notices instead.
inline constexpr std::string_view kSubmitted = "\xCC\xE1\xBD\xBB\xB3\xC9\xB9\xA6";     // 提交成功
// 请填写要更新url地址以及密钥！
inline constexpr std::string_view kFillSetFields =
    "\xC7\xEB\xCC\xEE\xD0\xB4\xD2\xAA\xB8\xFC\xD0\xC2" "url" "\xB5\xD8\xD6\xB7\xD2\xD4\xBC\xB0\xC3\xDC\xD4\xBF\xA3\xA1 ";
// url地址不存在或密钥错误！
inline constexpr std::string_view kUrlOrKeyWrong =
    "url" "\xB5\xD8\xD6\xB7\xB2\xBB\xB4\xE6\xD4\xDA\xBB\xF2\xC3\xDC\xD4\xBF\xB4\xED\xCE\xF3\xA3\xA1 ";
// 提交失败，请重试！
inline constexpr std::string_view kSubmitRetry =
    "\xCC\xE1\xBD\xBB\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xCA\xD4\xA3\xA1 ";
// The reason line under kSubmitted, shown with the link to the published page.
inline constexpr std::string_view kUpdated = "\xD2\xD1\xB8\xFC\xD0\xC2\xA1\xA3 ";  // 已更新。

}  // namespace raven::linkwisp::texts
