// Loading and releasing plug-in modules: dlopen (RTLD_NOW, RTLD_LOCAL), dlsym,
// dlclose behind three function pointers, so tests can stand in for them.
#pragma once

namespace raven {

struct ModuleApi {
    void *(*open)(const char *path);                    // nullptr when the module cannot be loaded
    void *(*symbol)(void *module, const char *name);    // nullptr when not exported
    bool (*close)(void *module);                        // false when the module could not be released
};

// The loader in use; set only while no plug-in is loaded (tests).
const ModuleApi &moduleApi();
void setModuleApi(const ModuleApi &api);
const ModuleApi &systemModuleApi();

}  // namespace raven
