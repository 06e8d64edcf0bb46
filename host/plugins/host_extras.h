// The table of optional host services handed to a plug-in's __hostExtras__:
// its figures for the metrics listener and the form fields its debug lines
// hide. Built once; lives as long as the process.
#pragma once

#include "host/plugins/raven_plugin.h"

extern "C" {

// RavenHostExtras::secretFields: adds the names to the fields debug lines mask.
void hostSecretFields(const char *names);
}

namespace raven {

const RavenHostExtras *hostExtras();

}  // namespace raven
