/* For the test plug-ins (C): one header's value from the CR LF joined header
 * text a plug-in receives. */
#ifndef RAVEN_TESTS_SUPPORT_HEADER_VALUE_H
#define RAVEN_TESTS_SUPPORT_HEADER_VALUE_H

#include <string.h>

/* The value after "NAME:" (name given with its colon), cut to fit `out`;
 * empty when the header is not there. */
static inline void headerValue(const char *headers, const char *nameColon, char *out, size_t size) {
    out[0] = 0;
    const char *at = strstr(headers, nameColon);
    if (!at) return;
    at += strlen(nameColon);
    size_t n = strcspn(at, "\r\n");
    if (n >= size) n = size - 1;
    memcpy(out, at, n);
    out[n] = 0;
}

#endif
