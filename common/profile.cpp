#include "common/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace raven {
namespace {

struct Line {
    std::string text;        // without its line end
    std::string terminator;  // "\r\n", "\n" or "" for a last line without one
};

std::vector<Line> splitLines(std::string_view all) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        Line line;
        if (nl == std::string_view::npos) {
            line.text = all.substr(pos);
            pos = all.size();
        } else {
            line.text = all.substr(pos, nl - pos);
            line.terminator = "\n";
            pos = nl + 1;
        }
        // A CR counts as part of the line end only before an LF.
        if (!line.terminator.empty() && !line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.terminator = "\r" + line.terminator;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The line end a file already uses (its first one), so that added lines
// match it; a file without one gets CR LF.
std::string lineEndOf(const std::vector<Line> &lines) {
    for (const Line &l : lines)
        if (!l.terminator.empty()) return l.terminator;
    return "\r\n";
}

std::string joinLines(const std::vector<Line> &lines) {
    std::string all;
    for (const Line &l : lines) all.append(l.text).append(l.terminator);
    return all;
}

// Empty when the file is missing or unreadable: both give the defaults.
std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string_view trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Name of a "[section]" line, or nullopt for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() != '[') return std::nullopt;
    std::size_t close = t.find(']');
    return trim(t.substr(1, (close == std::string_view::npos ? t.size() : close) - 1));
}

// Key and value of a "key=value" line, or nullopt.
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::make_pair(trim(line.substr(0, eq)), value);
}

// [first, last) line indexes of a section's body; nullopt when it is absent.
std::optional<std::pair<std::size_t, std::size_t>> findSection(const std::vector<Line> &lines,
                                                               std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto name = sectionName(lines[i].text);
        if (!name || !sameName(*name, section)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !sectionName(lines[end].text)) ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

// Where a write lands: path itself, or the file a chain of symbolic links
// ends at (relative links taken from their own folder). Empty on a loop.
std::string writeTarget(const std::string &path) {
    namespace fs = std::filesystem;
    fs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec))) return target.string();
        fs::path link = fs::read_symlink(target, ec);
        if (ec) return {};
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return {};
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A temporary file in the target's folder, written and synced, then renamed
// over the target: readers see the old file or the new one, never a part.
// The new file keeps the old one's mode and owner (it may hold passwords); a
// file made new is private to its owner. A link stays a link.
bool writeAtomically(const std::string &path, const std::string &content) {
    const std::string target = writeTarget(path);
    if (target.empty()) return false;
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) return false;

    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = folder + "/." + name + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return false;
    bool ok = true;
    if (existed) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
        ok = ok && ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && writeAll(fd, content) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself lasts once the folder is synced.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

std::string profileReadText(std::string_view content, std::string_view section, std::string_view key,
                            std::string_view fallback) {
    std::vector<Line> lines = splitLines(content);
    auto range = findSection(lines, section);
    if (!range) return std::string(fallback);
    for (std::size_t i = range->first; i < range->second; ++i) {
        auto kv = keyValue(lines[i].text);
        if (kv && sameName(kv->first, key)) return std::string(kv->second);
    }
    return std::string(fallback);
}

std::vector<std::pair<std::string, std::string>> profileSectionText(std::string_view content,
                                                                    std::string_view section) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<Line> lines = splitLines(content);
    auto range = findSection(lines, section);
    if (!range) return entries;
    for (std::size_t i = range->first; i < range->second; ++i)
        if (auto kv = keyValue(lines[i].text)) entries.emplace_back(kv->first, kv->second);
    return entries;
}

std::string profileWriteText(std::string_view content, std::string_view section, std::string_view key,
                             std::optional<std::string_view> value) {
    std::vector<Line> lines = splitLines(content);
    std::string entry = value ? std::string(key) + "=" + std::string(*value) : std::string();
    auto range = findSection(lines, section);
    const std::string eol = lineEndOf(lines);

    if (!range) {
        if (!value) return std::string(content);
        if (!lines.empty() && lines.back().terminator.empty()) lines.back().terminator = eol;
        lines.push_back({"[" + std::string(section) + "]", eol});
        lines.push_back({entry, eol});
        return joinLines(lines);
    }

    for (std::size_t i = range->first; i < range->second; ++i) {
        auto kv = keyValue(lines[i].text);
        if (!kv || !sameName(kv->first, key)) continue;
        if (value)
            lines[i].text = entry;
        else
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        return joinLines(lines);
    }
    if (!value) return std::string(content);

    // New key: after the section's last non-blank line.
    std::size_t at = range->second;
    while (at > range->first && trim(lines[at - 1].text).empty()) --at;
    if (at > 0 && lines[at - 1].terminator.empty()) lines[at - 1].terminator = eol;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{entry, eol});
    return joinLines(lines);
}

std::string profileRead(const std::string &path, std::string_view section, std::string_view key,
                        std::string_view fallback) {
    return profileReadText(readWholeFile(path), section, key, fallback);
}

std::vector<std::pair<std::string, std::string>> profileSection(const std::string &path, std::string_view section) {
    return profileSectionText(readWholeFile(path), section);
}

bool profileWrite(const std::string &path, std::string_view section, std::string_view key,
                  std::optional<std::string_view> value) {
    std::string before = readWholeFile(path);
    std::string after = profileWriteText(before, section, key, value);
    if (after == before) return true;
    return writeAtomically(path, after);
}

int textToInt(std::string_view text) {
    std::string_view t = trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    long long v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        if (v > 2147483647LL) {
            v = 2147483647LL;
            break;
        }
    }
    return static_cast<int>(negative ? -v : v);
}

}  // namespace raven
