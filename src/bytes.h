// Access to driver and element bytes: little-endian fields (never cast a
// pointer into a byte buffer) and span sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norwix {

// A span's size as size_t, for compares and bounds against size_t. C++20's
// std::span::size() is a size_t; the libc++ of Android 13 and 14 trees
// (external/libcxx, _LIBCPP_VERSION 8000) has the draft's signed
// index_type (ptrdiff_t) instead, with which std::min(s.size(), n) finds no
// match and s.size() < n warns (-Wsign-compare).
constexpr size_t span_size(const auto &span) { return static_cast<size_t>(span.size()); }

inline uint16_t load_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t *p) { return uint64_t(load_le32(p)) | (uint64_t(load_le32(p + 4)) << 32); }

inline void store_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace norwix
