// The one reader of the driver's ranging response (wipsFuncs.h: a header,
// then per AP a head and its measurements): the ranging ioctls size and
// check a response with its walk, and the ranging report sizes and converts
// one with it, so all walk the same bytes the same way and none reads past
// what it was given.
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

// Where a walk over the AP records stopped: at index, the first record it
// did not take (numBSSIDs when it took them all); cutShort when that record
// is not all in view.
struct RspWalkEnd {
    unsigned index;
    bool cutShort;
};

// Takes the first numBSSIDs AP records of view in order (the first one's
// count read at firstCount when given) and hands each to take(i, ap), until
// take returns false or a record is cut short.
template <class Byte, class Take>
RspWalkEnd walk_aps(BasicByteView<Byte> view, unsigned numBSSIDs, const uint8_t *firstCount, Take &&take)
{
    for (unsigned i = 0; i < numBSSIDs; i++) {
        const std::optional<RspAp<Byte>> ap = take_ap(view, i == 0 ? firstCount : nullptr);
        if (!ap)
            return {i, true};
        if (!take(i, *ap))
            return {i, false};
    }
    return {numBSSIDs, false};
}

// The largest valid response: 8 APs of 255 measurements.
inline constexpr size_t kRspMaxLen = kRspHdrLen + INNAV_MAX_BSSIDS * (kRspApLen + kRspMeasLen * 255); // 57204
static_assert(kRspMaxLen == 57204);

// The header fields; the response must hold at least kRspHdrLen bytes.
inline unsigned rsp_num_bssids(const uint8_t *hdr) { return load_le16(hdr + offsetof(innav_rsp_hdr, numBSSIDs)); }
inline uint64_t rsp_tag(const uint8_t *hdr) { return load_le64(hdr + offsetof(innav_rsp_hdr, rtsctsTag)); }

} // namespace norwix
