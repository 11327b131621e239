/* libnorwix bridge log functions: one message with one value under the tag
 * "wipsjni", priority 4, whatever the log level; each returns its value. */
#ifndef NORWIX_BRIDGE_LOG_H
#define NORWIX_BRIDGE_LOG_H

#include "norwix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

NORWIX_API int yelpD(const char *fmt, int value);
NORWIX_API int yelpX(const char *fmt, int value);
NORWIX_API const char *yelpS(const char *fmt, const char *value);

#ifdef __cplusplus
}
#endif

#endif
