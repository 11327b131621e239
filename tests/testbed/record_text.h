// A measurement record as text: every field of the header, of each AP entry
// in use and of its sample, one line for the header and one per AP, as
// space-separated key=value words. Pointers are given as offsets from the
// record's start, byte strings in hex, and the bytes between the fields as
// pad=0 when they are all zero (their hex otherwise; ssid_tail likewise for
// the SSID field's bytes after ssid_len, which a reset leaves as they were),
// so the text is the same for the same record in every process.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "norwix.h"

namespace testbed {

inline std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::string mac_text(const uint8_t *m)
{
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// Printable ASCII but space and backslash as themselves, every other byte as \xNN.
inline std::string escaped(const uint8_t *p, size_t n)
{
    std::string s;
    char b[5];
    for (size_t i = 0; i < n; i++) {
        if (p[i] > 0x20 && p[i] < 0x7F && p[i] != '\\') {
            s += static_cast<char>(p[i]);
        } else {
            std::snprintf(b, sizeof b, "\\x%02x", p[i]);
            s += b;
        }
    }
    return s;
}

// "0" when the n bytes are zero, else their hex.
inline std::string pad(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return hex(p, n);
    return "0";
}

// Offset of p from the record's start, "+N"; "null" for a null pointer.
inline std::string offset(const void *record, const void *p)
{
    if (p == nullptr)
        return "null";
    // Formatted in place: GCC 12 at -O3 takes "+" + std::to_string() for an
    // overlapping copy (-Wrestrict), which it is not.
    char text[24];
    std::snprintf(text, sizeof text, "+%td", static_cast<const uint8_t *>(p) - static_cast<const uint8_t *>(record));
    return text;
}

inline std::string record_text(const wlan_meas *r)
{
    const wlan_meas_hdr &h = r->hdr;
    char line[512];
    std::snprintf(line, sizeof line,
                  "record rec_type=%u result_flag=%u meas_kind=%u num_aps=%u aps=%s rtsctsTag=%u pad=%s\n",
                  h.rec_type, h.result_flag, h.meas_kind, h.num_aps, offset(r, h.aps).c_str(), h.rtsctsTag,
                  (pad(h.pad_2, sizeof h.pad_2) + "," + pad(h.pad_26, sizeof h.pad_26) + "," +
                   pad(h.pad_44, sizeof h.pad_44))
                      .c_str());
    std::string out = line;
    for (unsigned i = 0; i < h.num_aps && i < NUM_MAX_BSSIDS; i++) {
        const wlan_meas_ap &a = r->ap[i];
        const wlan_meas_sample &s = r->sample[i];
        const size_t n = a.ssid_len <= sizeof a.ssid ? a.ssid_len : sizeof a.ssid;
        std::snprintf(line, sizeof line,
                      "ap index=%u bssid=%s channel=%u num_meas=%u meas=%s msap_enabled=%u wpa_or_open=%u "
                      "msap_byte0=%u msap_byte5=%u msap_word=0x%08" PRIx32 " ssid_len=%u ssid=%s ssid_text=%s "
                      "ssid_tail=%s pad=%s rssi=%d age=%" PRId32 " time_us=%" PRIu64 " rtt=%u sample_pad=%s\n",
                      i, mac_text(a.bssid).c_str(), a.channel, a.num_meas, offset(r, a.meas).c_str(),
                      a.msap_enabled, a.wpa_or_open, a.msap_byte0, a.msap_byte5, a.msap_word, a.ssid_len,
                      hex(a.ssid, n).c_str(), escaped(a.ssid, n).c_str(), pad(a.ssid + n, sizeof a.ssid - n).c_str(),
                      (pad(a.pad_7, sizeof a.pad_7) + "," + pad(a.pad_11, sizeof a.pad_11) + "," +
                       pad(a.pad_65, sizeof a.pad_65))
                          .c_str(),
                      s.rssi, s.age, s.time_us, s.rtt,
                      (pad(s.pad_2, sizeof s.pad_2) + "," + pad(s.pad_18, sizeof s.pad_18)).c_str());
        out += line;
    }
    return out;
}

} // namespace testbed
