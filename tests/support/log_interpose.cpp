// __android_log_print of every test program: the library's messages come
// here first, whichever log library the program runs with (the stand-in or
// AOSP's liblog), so a LogCapture sees them; each then goes on to the log
// library's __android_log_write as it would have. Weak, so a test that
// brings its own (host_log_test, the tool's) keeps it.
#include <cstdarg>
#include <cstdio>

#include "log_capture.h"

extern "C" __attribute__((weak, visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                                const char *fmt, ...)
{
    char text[1024] = ""; // liblog's own limit
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
    }
    testing_support::LogCapture::deliver(prio, tag, text);
    return __android_log_write(prio, tag, text);
}
