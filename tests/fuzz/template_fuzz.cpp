// Page templates filled with a visitor's path and key: whatever the template
// and the texts hold, the texts arrive escaped and the template's own bytes
// around the placeholders stay as they were.
#include "common/encoding.h"
#include "plugins/linkwisp/form.h"
#include "plugins/linkwisp/pages.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using raven::fuzz::require;
namespace lw = raven::linkwisp;

namespace {

// One plug-in folder for the whole run, removed at exit; the template is
// rewritten per input.
const std::string &folder() {
    static const raven::test::TempDir dir;
    static const bool made = std::filesystem::create_directories(dir.path() + "/web");
    (void)made;
    return dir.path();
}

void writeTemplate(std::string_view name, std::string_view text) {
    std::ofstream out(folder() + std::string(name), std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto f = raven::fuzz::fields(data, size, 3);
    std::string_view prefix = f[0], path = f[1], key = f[2];
    if (prefix.find('[') != std::string_view::npos) return 0;

    writeTemplate(lw::kCreatedTemplate, std::string(prefix) + "[random-url]|[random-key]");
    std::string page = lw::renderCreated(folder(), path, key);
    std::string want = std::string(prefix) + raven::gbkToUtf8Text(lw::htmlEscape(path)) + "|" +
                       raven::gbkToUtf8Text(lw::htmlEscape(key));
    require(page == want);
    require(page.find('<', prefix.size()) == std::string::npos);

    writeTemplate(lw::kNoticeTemplate, "[res-tips-word-aaaa]|[res-fail-reason]");
    lw::renderNotice(folder(), path, key, path, "back");
    return 0;
}
