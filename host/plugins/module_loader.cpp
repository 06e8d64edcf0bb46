#include "host/plugins/module_loader.h"

#include <dlfcn.h>

namespace raven {
namespace {

void *openModule(const char *path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void *moduleSymbol(void *module, const char *name) { return ::dlsym(module, name); }
bool closeModule(void *module) { return ::dlclose(module) == 0; }

constexpr ModuleApi kSystemApi{openModule, moduleSymbol, closeModule};

// Console thread; replaced by tests before any plug-in is loaded.
ModuleApi currentApi = kSystemApi;

}  // namespace

const ModuleApi &moduleApi() { return currentApi; }
void setModuleApi(const ModuleApi &api) { currentApi = api; }
const ModuleApi &systemModuleApi() { return kSystemApi; }

}  // namespace raven
