// The one reader of the driver's ranging response (wipsFuncs.h: a header,
// then per AP a head and its measurements): the driver channel validates a
// response with it and the ranging report converts one with it, so both
// walk the same bytes the same way and neither reads past what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bytes.h"
#include "wipsFuncs.h"

namespace norwix {

// A view of bytes that hands them out front to back, never more than it holds.
template <class Byte> class BasicByteView {
public:
    BasicByteView(Byte *data, size_t size) : data_(data), size_(size) {}

    // The next n bytes, or null (nothing taken) when fewer are left.
    Byte *take(size_t n)
    {
        if (n > size_)
            return nullptr;
        Byte *at = data_;
        data_ += n;
        size_ -= n;
        return at;
    }
    Byte *data() const { return data_; } // the next byte, not taken
    size_t size() const { return size_; }

private:
    Byte *data_;
    size_t size_;
};

using ByteView = BasicByteView<const uint8_t>;

inline constexpr size_t kRspHdrLen = sizeof(innav_rsp_hdr);
inline constexpr size_t kRspApLen = sizeof(innav_rsp_ap);
inline constexpr size_t kRspMeasLen = sizeof(innav_rsp_meas);

// One AP record: its 8-byte head and numMeas measurements of 28 bytes each.
template <class Byte> struct RspAp {
    Byte *head;
    unsigned numMeas;

    Byte *measurement(unsigned j) const { return head + kRspApLen + kRspMeasLen * j; }
};

// The next AP record of view, as long as its count says (read at countAt
// when given, else in the record's own head); nullopt, with nothing taken,
// when the record is not all in view.
template <class Byte>
std::optional<RspAp<Byte>> take_ap(BasicByteView<Byte> &view, const uint8_t *countAt = nullptr)
{
    if (view.size() < kRspApLen)
        return std::nullopt;
    Byte *head = view.data();
    const unsigned numMeas = (countAt != nullptr ? countAt : head)[offsetof(innav_rsp_ap, numMeas)];
    if (view.take(kRspApLen + kRspMeasLen * numMeas) == nullptr)
        return std::nullopt;
    return RspAp<Byte>{head, numMeas};
}

// The header fields; the response must hold at least kRspHdrLen bytes.
inline unsigned rsp_num_bssids(const uint8_t *hdr) { return load_le16(hdr + offsetof(innav_rsp_hdr, numBSSIDs)); }
inline uint64_t rsp_tag(const uint8_t *hdr) { return load_le64(hdr + offsetof(innav_rsp_hdr, rtsctsTag)); }

} // namespace norwix
