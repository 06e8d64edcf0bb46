/* For the test plug-ins (C): one header's value from the CR LF joined header
 * text a plug-in receives. */
#ifndef RAVEN_TESTS_SUPPORT_HEADER_VALUE_H
#define RAVEN_TESTS_SUPPORT_HEADER_VALUE_H

#include <string.h>
#include <strings.h>

/* The value after "NAME:" (name given with its colon, any case: HTTP/2
 * sends names in lower case), cut to fit `out`; empty when the header is not
 * there. */
static inline void headerValue(const char *headers, const char *nameColon, char *out, size_t size) {
    out[0] = 0;
    size_t nameLength = strlen(nameColon);
    for (const char *line = headers; *line;) {
        size_t n = strcspn(line, "\r\n");
        if (n >= nameLength && strncasecmp(line, nameColon, nameLength) == 0) {
            n -= nameLength;
            if (n >= size) n = size - 1;
            memcpy(out, line + nameLength, n);
            out[n] = 0;
            return;
        }
        line += n;
        line += strspn(line, "\r\n");
    }
}

#endif
