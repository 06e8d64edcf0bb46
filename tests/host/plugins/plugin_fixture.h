// A run directory with probe plug-ins to install, a recording pane, and a
// table emptied after every test.
#pragma once

#include "common/profile.h"
#include "host/plugins/module_loader.h"
#include "host/plugins/plugin_manager.h"
#include "tests/host/log/console_fixture.h"

#include <filesystem>

namespace raven::test {

class PluginFixture : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        std::filesystem::create_directories(dir_.file("plugins"));
    }
    void TearDown() override {
        setModuleApi(systemModuleApi());
        PluginManager().freeAll();
        ConsoleFixture::TearDown();
    }
    // Copies the probe plug-in to plugins/NAME.so (or under another name).
    void install(const std::string &probe, const std::string &as = "") {
        std::filesystem::copy_file(std::string(PROBE_DIR) + "/" + probe + ".so",
                                   dir_.file("plugins/" + (as.empty() ? probe : as) + ".so"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Contents of the lines a category wrote, in order.
    std::vector<std::string> linesOf(const std::string &category) const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < view_.appended.size(); ++i)
            if (view_.category(i) == category) out.push_back(view_.content(i));
        return out;
    }
    std::string plugOn(const std::string &name) {
        return profileRead(dir_.file("config.ini"), "plugOn", name, "<none>");
    }
    // The answers of the plug commands ("plug" lines), in order.
    std::vector<std::string> answers() const { return linesOf("plug"); }
    void clearPane() { view_.appended.clear(); }
};

}  // namespace raven::test
