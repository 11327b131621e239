// Helpers shared by the unit tests: a capture of the log stand-in, a virtual
// clock for the host OS-API stand-in, hand-made active records and element
// bytes written as hex.
#pragma once

#include <android/log.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "log_capture.h"
#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "norwix.h"

namespace unit {

using testing_support::LogCapture;
using testing_support::LogLine;
using testing_support::prio_letter;

// Both clocks of the host OS-API stand-in under the test's control: plain
// values that only the test moves.
class VirtualClock {
  public:
    VirtualClock(uint64_t wall_ms, uint64_t monotonic_ms)
    {
        wall_.store(wall_ms);
        monotonic_.store(monotonic_ms);
        korvi_standin_set_clocks(&VirtualClock::wall, &VirtualClock::monotonic);
    }
    ~VirtualClock() { korvi_standin_set_clocks(nullptr, nullptr); }
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;

    void set_wall(uint64_t ms) { wall_.store(ms); }
    void set_monotonic(uint64_t ms) { monotonic_.store(ms); }

  private:
    static uint64_t wall() { return wall_.load(); }
    static uint64_t monotonic() { return monotonic_.load(); }
    static inline std::atomic<uint64_t> wall_{0};
    static inline std::atomic<uint64_t> monotonic_{0};
};

// An active passive record made as the passive scan request makes it: a
// zeroed 5248-byte block from the host allocator with its header set, stored
// in ptr_to_xchk.
inline wlan_meas *make_active_record()
{
    auto *record = static_cast<wlan_meas *>(korvi_malloc(5248, __FILE__, __LINE__));
    if (record == nullptr)
        return nullptr;
    std::memset(record, 0, 5248);
    record->hdr.rec_type = 30;
    record->hdr.meas_kind = 1;
    record->hdr.num_aps = 0;
    record->hdr.aps = reinterpret_cast<wlan_meas_ap *>(reinterpret_cast<uint8_t *>(record) + 48);
    ptr_to_xchk = record;
    return record;
}

using testing_support::hex;

// A heap block of exactly the size of bytes holding them, so that a read one
// past the end is a heap overflow that ASan or valgrind reports.
class ExactBuffer {
  public:
    explicit ExactBuffer(const std::vector<uint8_t> &bytes)
        : size_(bytes.size()), data_(new uint8_t[bytes.size()])
    {
        if (size_ != 0)
            std::memcpy(data_.get(), bytes.data(), size_);
    }
    const uint8_t *data() const { return data_.get(); }
    uint8_t *data() { return data_.get(); }
    int size() const { return static_cast<int>(size_); }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

} // namespace unit
