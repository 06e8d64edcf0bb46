#include "common/profile.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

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

bool writeAtomically(const std::string &path, const std::string &content) {
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << content;
        if (!out.flush()) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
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

    if (!range) {
        if (!value) return std::string(content);
        if (!lines.empty() && lines.back().terminator.empty()) lines.back().terminator = "\r\n";
        lines.push_back({"[" + std::string(section) + "]", "\r\n"});
        lines.push_back({entry, "\r\n"});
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
    if (at > 0 && lines[at - 1].terminator.empty()) lines[at - 1].terminator = "\r\n";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{entry, "\r\n"});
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
