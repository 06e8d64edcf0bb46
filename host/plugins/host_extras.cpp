#include "host/plugins/host_extras.h"

#include "host/http/secret_field_names.h"
#include "host/metrics/plugin_metrics.h"

extern "C" void hostSecretFields(const char *names) {
    if (!names) return;
    try {
        raven::declareSecretFields(names);
    } catch (...) {
        // Out of memory: the names are not added; nothing is thrown into the plug-in.
    }
}

namespace raven {

const RavenHostExtras *hostExtras() {
    static const RavenHostExtras extras{sizeof(RavenHostExtras), 2, metrics::declarePluginMetricExport,
                                        metrics::addPluginMetric, hostSecretFields};
    return &extras;
}

}  // namespace raven
