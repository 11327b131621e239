// What the tool writes: its output on stdout (a write that fails makes the
// run fail), the one line of a failure and the library's messages on
// stderr, and the progress line while a job blocks.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnose.h"

namespace norwix_tool {

// The library's messages since the last call (the tool brings the log
// function: every message of the library comes to it).
std::vector<LogMessage> take_messages();
// Whether the messages also go to stderr as they come (-v, --log-level).
void show_log(bool show);

// Writes text to out and flushes it; throws OutputError when that fails.
void print(std::FILE *out, const std::string &text);

// Output that could not be written: exit status 1 with the reason.
class OutputError {
public:
    explicit OutputError(int err) : errno_(err) {}
    int error() const { return errno_; }

private:
    int errno_;
};

// "norwix: LINE" on stderr; returns 1, the exit status of a failure.
int fail(const std::string &line);

// A spinner with the elapsed time on stderr while a job blocks, only when
// stderr is a terminal; gone once the job returns.
class Progress {
public:
    Progress(bool terminal, std::string text);
    ~Progress() { stop(); }
    void stop();

private:
    void loop();

    std::string text_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

} // namespace norwix_tool
