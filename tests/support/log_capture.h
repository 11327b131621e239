// The log as a test sees it: every message the library writes, kept with its
// priority, tag and formatted text. The messages come from the test
// program's own __android_log_print (log_interpose.cpp, linked into every
// test program), which takes the log library's place for the library's
// calls, so a capture works with the stand-in and with AOSP's liblog alike.
#pragma once

#include <android/log.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The stand-in's switch of its stderr copy; AOSP's liblog has none.
extern "C" __attribute__((weak)) void android_log_standin_set_stderr(int on);

namespace testing_support {

struct LogLine {
    int prio;
    std::string tag;
    std::string text; // as formatted, trailing newline included
};

// Letter of a priority in logcat's brief form.
inline char prio_letter(int prio)
{
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= 8) ? letters[prio] : '?';
}

class LogCapture;

// The capture that receives the messages, if any: the latest one made.
inline std::mutex capture_mutex;
inline LogCapture *active_capture = nullptr;

// Receives every message of the library while it lives (the latest capture
// made, when there are several). Each message still goes on to the log
// library; the stand-in's stderr copy is off meanwhile so test output stays
// readable, unless ANDROID_LOG_STDERR asks for it. Messages may come from any
// thread.
class LogCapture {
  public:
    LogCapture()
    {
        if (std::getenv("ANDROID_LOG_STDERR") == nullptr && android_log_standin_set_stderr != nullptr)
            android_log_standin_set_stderr(0);
        std::lock_guard<std::mutex> lock(capture_mutex);
        active_capture = this;
    }
    ~LogCapture()
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (active_capture == this)
            active_capture = nullptr;
    }

    // A message as the program's __android_log_print hands it over; held
    // under capture_mutex, so a capture is not destroyed while it takes one.
    static void deliver(int prio, const char *tag, const char *text)
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (active_capture != nullptr)
            sink(prio, tag, text, active_capture);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // "E/Norwix: Closed record already": priority letter, tag and the text as
    // formatted (a trailing newline stays, so its presence is checked too).
    std::vector<std::string> brief() const
    {
        std::vector<std::string> out;
        for (const LogLine &l : lines())
            out.push_back(std::string(1, prio_letter(l.prio)) + "/" + l.tag + ": " + l.text);
        return out;
    }
    // Lines whose text is exactly text (any tag, any priority).
    int count(std::string_view text) const
    {
        int n = 0;
        for (const LogLine &l : lines())
            n += l.text == text;
        return n;
    }
    int count_prefix(std::string_view prefix) const
    {
        int n = 0;
        for (const LogLine &l : lines())
            n += l.text.starts_with(prefix);
        return n;
    }
    bool logged(int prio, std::string_view tag, std::string_view text) const
    {
        for (const LogLine &l : lines())
            if (l.prio == prio && l.tag == tag && l.text == text)
                return true;
        return false;
    }
    // The texts, in order, of the messages that start with prefix.
    std::vector<std::string> texts_from(std::string_view prefix) const
    {
        std::vector<std::string> out;
        for (const LogLine &l : lines())
            if (l.text.starts_with(prefix))
                out.push_back(l.text);
        return out;
    }
    // Runs fn once, inside the library, when a message with this text is written.
    void when_logged(const std::string &text, std::function<void()> fn)
    {
        on_log = [text, fn, done = false](const LogLine &l) mutable {
            if (!done && l.text == text) {
                done = true;
                fn();
            }
        };
    }

    // Called with every message as it is written, outside the capture's lock.
    std::function<void(const LogLine &)> on_log;

  private:
    static void sink(int prio, const char *tag, const char *text, void *ctx)
    {
        if (tag == nullptr)
            tag = "";
        auto *self = static_cast<LogCapture *>(ctx);
        LogLine line{prio, tag, text};
        std::function<void(const LogLine &)> hook;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lines_.push_back(line);
            hook = self->on_log;
        }
        if (hook)
            hook(line);
    }

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

} // namespace testing_support
