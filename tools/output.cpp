#include "output.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

namespace norwix_tool {

namespace {

// The messages are kept to explain a failure, and written to stderr only
// when asked for, so that a failure reads as one line.
std::mutex g_out_mutex;             // stderr lines: the log, the progress line
std::vector<LogMessage> g_messages; // since the last take_messages()
bool g_show_log = false;            // --verbose or --log-level
bool g_progress_shown = false;      // a progress line is on the terminal

void clear_progress_locked()
{
    if (g_progress_shown) {
        std::fputs("\r\033[K", stderr);
        g_progress_shown = false;
    }
}

char prio_letter(int prio)
{
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio < static_cast<int>(sizeof letters - 1) ? letters[prio] : '?';
}

} // namespace

} // namespace norwix_tool

// The tool is the host, so it brings the Android log function: libnorwix
// logs through __android_log_print only.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                          const char *fmt, ...)
{
    using namespace norwix_tool;
    char text[1024]; // the device's log cuts long messages as well
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_out_mutex);
    g_messages.push_back({prio, tag ? tag : "", text});
    if (g_show_log) {
        clear_progress_locked();
        size_t n = std::strlen(text);
        while (n > 0 && text[n - 1] == '\n')
            n--;
        std::fprintf(stderr, "%c/%s: %.*s\n", prio_letter(prio), tag ? tag : "", static_cast<int>(n), text);
    }
    return 1;
}

namespace norwix_tool {

std::vector<LogMessage> take_messages()
{
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::vector<LogMessage> out;
    out.swap(g_messages);
    return out;
}

void show_log(bool show)
{
    std::lock_guard<std::mutex> lock(g_out_mutex);
    g_show_log = show;
}

void print(std::FILE *out, const std::string &text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const int saved = errno;
    if (std::fflush(out) != 0 || !written) {
        const int err = written || saved == 0 ? errno : saved;
        std::clearerr(out);
        throw OutputError(err != 0 ? err : EIO);
    }
}

int fail(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_out_mutex);
    clear_progress_locked();
    std::fprintf(stderr, "norwix: %s\n", line.c_str());
    return 1;
}

Progress::Progress(bool terminal, std::string text)
{
    if (!terminal)
        return;
    text_ = std::move(text);
    thread_ = std::thread([this] { loop(); });
}

void Progress::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(g_out_mutex);
    clear_progress_locked();
    std::fflush(stderr);
}

void Progress::loop()
{
    static const char frames[] = "|/-\\";
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (unsigned i = 0; !done_; i++) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        {
            std::lock_guard<std::mutex> out(g_out_mutex);
            std::fprintf(stderr, "\r\033[K%c %s (%.1f s)", frames[i % 4], text_.c_str(), secs);
            std::fflush(stderr);
            g_progress_shown = true;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
    }
}

} // namespace norwix_tool
