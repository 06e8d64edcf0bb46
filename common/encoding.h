// Conversions between GBK (every text inside the system) and the encodings the
// web speaks. Texts are std::string holding GBK bytes; "bytes" are std::string
// holding any bytes, zero bytes included. Empty input gives empty output;
// nothing here reports errors (unconvertible characters are replaced).
#pragma once

#include <string>
#include <string_view>

namespace raven {

// UTF-8 bytes -> GBK text. The text ends at its first zero byte.
std::string utf8ToGbk(std::string_view utf8);

// GBK text -> little-endian UTF-16 bytes, ending with a zero unit (two zero
// bytes) unless dropTerminator is set.
std::string gbkToUtf16(std::string_view gbk, bool dropTerminator);

// Little-endian UTF-16 bytes -> UTF-8 bytes, every unit converted.
std::string utf16ToUtf8(std::string_view utf16);

// GBK text -> UTF-8 bytes ending with one zero byte: "1" gives 31 00.
std::string gbkToUtf8(std::string_view gbk);

// Bytes from one named character set to another (iconv names). Empty names
// mean "UTF-8" and "GBK"; skip drops that many leading output bytes.
std::string convertCharset(std::string_view bytes, std::string_view fromCharset = "UTF-8",
                           std::string_view toCharset = "GBK", std::size_t skip = 0);

// GBK text -> UTF-8 without any terminator: for terminals, pages and files.
std::string gbkToUtf8Text(std::string_view gbk);

}  // namespace raven
