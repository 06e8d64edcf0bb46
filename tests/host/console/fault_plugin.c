/* A plug-in that faults on purpose: the console order "fault now" makes it
   write to an address nobody maps, as a broken plug-in would. */
#include "host/plugins/raven_plugin.h"

#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT void _Event_receiveOrder(const char *line) {
    if (line && strcmp(line, "fault now") == 0) {
        /* The pointer itself volatile: an optimiser that saw the constant
           address would warn of it (GCC 14 -Warray-bounds) rather than store. */
        volatile int *volatile nowhere = (volatile int *)16;
        *nowhere = 1;
    }
}
