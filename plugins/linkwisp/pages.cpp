#include "plugins/linkwisp/pages.h"

#include "common/encoding.h"
#include "plugins/linkwisp/form.h"

#include <algorithm>
#include <fstream>

namespace raven::linkwisp {
namespace {

std::string readTemplate(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

void replaceAll(std::string &text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

}  // namespace

std::string renderNotice(const std::string &pluginFolder, std::string_view headline, std::string_view reason,
                         std::string_view linkTarget, std::string_view linkWord) {
    std::string page = readTemplate(pluginFolder + std::string(kNoticeTemplate));
    std::string link = "<a href=\"[url]\">[word]</a>";
    replaceAll(link, "[url]", htmlEscape(linkTarget));
    replaceAll(link, "[word]", linkWord);
    replaceAll(page, "[res-tips-word-aaaa]", gbkToUtf8Text(headline));
    replaceAll(page, "[res-fail-reason]", gbkToUtf8Text(std::string(reason) + link));
    return page;
}

std::string renderCreated(const std::string &pluginFolder, std::string_view path, std::string_view setKey) {
    std::string page = readTemplate(pluginFolder + std::string(kCreatedTemplate));
    replaceAll(page, "[random-url]", gbkToUtf8Text(htmlEscape(path)));
    replaceAll(page, "[random-key]", gbkToUtf8Text(htmlEscape(setKey)));
    return page;
}

}  // namespace raven::linkwisp
