// The two answer pages, filled from UTF-8 templates in the plug-in's "web"
// folder, read at every use so that an edited template shows at once. Texts
// given here are GBK; a missing template gives an empty page.
#pragma once

#include <string>
#include <string_view>

namespace raven::linkwisp {

inline constexpr std::string_view kNoticeTemplate = "/web/res-normal.html";
inline constexpr std::string_view kCreatedTemplate = "/web/res-creat-success.html";

// res-normal.html with the headline, and the reason followed by one link.
std::string renderNotice(const std::string &pluginFolder, std::string_view headline, std::string_view reason,
                         std::string_view linkTarget, std::string_view linkWord);

// res-creat-success.html with the visitor's own path and set-key (escaped).
std::string renderCreated(const std::string &pluginFolder, std::string_view path, std::string_view setKey);

}  // namespace raven::linkwisp
