// config.ini reader and writer. The file is read at every call (operators edit
// it while programs run); section and key names compare case-insensitively; a
// missing file, section or key gives the default. Files are GBK with CR LF.
// A write replaces the file atomically (a temporary file beside it, synced,
// then renamed) and keeps every other line as it was; added lines take the
// line end the file already uses. The file keeps its mode and owner, a
// symbolic link is written through to its target, and a file made new is
// readable by its owner only (it may hold key passwords).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace raven {

std::string profileRead(const std::string &path, std::string_view section, std::string_view key,
                        std::string_view fallback = "");

// Sets key = value in section (adding section or key when missing); a value of
// nullopt removes the key. False when the file cannot be written, or its
// owner cannot be kept.
bool profileWrite(const std::string &path, std::string_view section, std::string_view key,
                  std::optional<std::string_view> value);

// Every key = value of a section, in file order.
std::vector<std::pair<std::string, std::string>> profileSection(const std::string &path, std::string_view section);

// The same on a file's content held in memory; the write returns the new content.
std::string profileReadText(std::string_view content, std::string_view section, std::string_view key,
                            std::string_view fallback = "");
std::string profileWriteText(std::string_view content, std::string_view section, std::string_view key,
                             std::optional<std::string_view> value);
std::vector<std::pair<std::string, std::string>> profileSectionText(std::string_view content,
                                                                    std::string_view section);

// Leading optional sign and decimal digits, as atoi; 0 when there are none.
int textToInt(std::string_view text);

}  // namespace raven
