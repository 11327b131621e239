// The log as a test sees it: every message the log stand-in receives, kept
// with its priority, tag and formatted text.
#pragma once

#include <android/log.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Receives every message of the log stand-in while it lives. The stderr copy
// is off meanwhile so test output stays readable, unless ANDROID_LOG_STDERR
// asks for it. Messages may come from any thread.
class LogCapture {
  public:
    LogCapture()
    {
        if (std::getenv("ANDROID_LOG_STDERR") == nullptr)
            android_log_standin_set_stderr(0);
        android_log_standin_set_sink(&LogCapture::sink, this);
    }
    ~LogCapture() { android_log_standin_set_sink(nullptr, nullptr); }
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
