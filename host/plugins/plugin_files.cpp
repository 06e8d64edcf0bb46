/*
 * Finds plug-in files in the "plugins" folder under the run directory. listPluginFiles reads that
 * folder and keeps entries that carry the extension and that stat reports as non-directories.
 * listPluginNames strips the extension from that same list, and pluginFileExists checks one name
 * directly.
 */
#include "host/plugins/plugin_files.h"

#include "common/run_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace raven {
namespace {

// The name must be longer than the extension, so a file called just ".so" is not taken as a
// plug-in with an empty name.
bool endsWithExtension(std::string_view name) {
    return name.size() > kPluginExtension.size() &&
           name.substr(name.size() - kPluginExtension.size()) == kPluginExtension;
}

bool isFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string pluginDirectory() { return runPath("plugins"); }

std::vector<std::string> listPluginFiles() {
    std::vector<std::string> files;
    std::string dir = pluginDirectory();
    std::unique_ptr<DIR, int (*)(DIR *)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return files;
    // readdir order is the directory-listing order.
    while (const dirent *entry = ::readdir(handle.get())) {
        std::string_view name = entry->d_name;
        if (endsWithExtension(name) && isFile(dir + "/" + std::string(name))) files.emplace_back(name);
    }
    return files;
}

std::vector<std::string> listPluginNames() {
    std::vector<std::string> names = listPluginFiles();
    // Every listed name ends in the extension and is longer than it, so cutting it leaves at least
    // one byte: "Example.so" becomes "Example".
    for (std::string &name : names) name.resize(name.size() - kPluginExtension.size());
    return names;
}

bool pluginFileExists(std::string_view name) {
    // A name with a slash names a file outside the folder.
    if (name.find('/') != std::string_view::npos) return false;
    return isFile(pluginDirectory() + "/" + std::string(name) + std::string(kPluginExtension));
}

}  // namespace raven
