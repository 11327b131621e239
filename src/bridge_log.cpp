// Log functions for the Java bridge: one message with one value, always
// written, under the bridge's own tag.
#include "bridge_log.h"

#include <android/log.h>

#include "log.h"

using norwix::kPrioInfo;
using norwix::kTagBridge;

extern "C" {

NORWIX_API int yelpD(const char *fmt, int value)
{
    __android_log_print(kPrioInfo, kTagBridge, fmt, value);
    return value;
}

NORWIX_API int yelpX(const char *fmt, int value)
{
    __android_log_print(kPrioInfo, kTagBridge, fmt, value);
    return value;
}

NORWIX_API const char *yelpS(const char *fmt, const char *value)
{
    __android_log_print(kPrioInfo, kTagBridge, fmt, value);
    return value;
}

} // extern "C"
