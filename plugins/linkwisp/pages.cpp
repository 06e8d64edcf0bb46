/*
 * Fills the two answer-page templates. readTemplate loads the whole file at every call,
 * fillTemplate swaps placeholders in one left-to-right pass, and the two render functions turn
 * their GBK texts into UTF-8 before they are put in.
 */
#include "plugins/linkwisp/pages.h"

#include "common/encoding.h"
#include "plugins/linkwisp/form.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>

namespace raven::linkwisp {
namespace {

std::string readTemplate(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // The size comes from the end position the stream opened at; a failed tellg gives -1, which
    // max turns into an empty buffer.
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Trims the buffer to what was really read, should the file shrink between tellg and read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

struct Fill {
    std::string_view placeholder;
    std::string_view text;
};

// Replaces every placeholder in one pass over the template, so text put in
// (a visitor's path, say) is never searched for placeholders itself.
std::string fillTemplate(std::string_view page, std::initializer_list<Fill> fills) {
    std::string out;
    out.reserve(page.size());
    std::size_t pos = 0;
    while (pos < page.size()) {
        std::size_t best = std::string_view::npos;
        const Fill *chosen = nullptr;
        for (const Fill &f : fills) {
            std::size_t hit = page.find(f.placeholder, pos);
            // Strict "<" makes the earliest hit win and, on a tie, the fill listed first.
            if (hit < best) {
                best = hit;
                chosen = &f;
            }
        }
        // No placeholder is left after pos, so the rest is copied unchanged below; for example
        // "a[url]b" with "[url]" set to "x" gives "a", then "x", then the tail "b".
        if (!chosen) break;
        out.append(page.substr(pos, best - pos)).append(chosen->text);
        pos = best + chosen->placeholder.size();
    }
    if (pos < page.size()) out.append(page.substr(pos));
    return out;
}

}  // namespace

std::string renderNotice(const std::string &pluginFolder, std::string_view headline, std::string_view reason,
                         std::string_view linkTarget, std::string_view linkWord) {
    std::string page = readTemplate(pluginFolder + std::string(kNoticeTemplate));
    // Only the link target goes through htmlEscape here; the link word goes in as given.
    std::string link = fillTemplate("<a href=\"[url]\">[word]</a>",
                                    {{"[url]", htmlEscape(linkTarget)}, {"[word]", linkWord}});
    // The link is added to the reason before the GBK-to-UTF-8 conversion, so the whole link passes
    // through it as well.
    return fillTemplate(page, {{"[res-tips-word-aaaa]", gbkToUtf8Text(headline)},
                               {"[res-fail-reason]", gbkToUtf8Text(std::string(reason) + link)}});
}

std::string renderCreated(const std::string &pluginFolder, std::string_view path, std::string_view setKey) {
    std::string page = readTemplate(pluginFolder + std::string(kCreatedTemplate));
    return fillTemplate(page, {{"[random-url]", gbkToUtf8Text(htmlEscape(path))},
                               {"[random-key]", gbkToUtf8Text(htmlEscape(setKey))}});
}

}  // namespace raven::linkwisp
