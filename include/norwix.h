/*
 * libnorwix scan service: the measurement record, the ranging report, the
 * passive scan and ranging requests, service start and stop, and the release
 * of results.
 *
 * Records are read by the host at fixed offsets: every offset below is
 * checked at compile time. Multi-byte fields are little-endian, pointers are
 * 8 bytes wide, and every byte not named is zero.
 */
#ifndef NORWIX_NORWIX_H
#define NORWIX_NORWIX_H

#include <stddef.h>
#include <stdint.h>

#include "norwix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NUM_MAX_BSSIDS 50     /* AP entries of a passive measurement record */
#define WLAN_MEAS_REC_TYPE 30 /* rec_type of every record */
#define WLAN_MEAS_KIND_PASSIVE 1
#define WLAN_MEAS_KIND_RTS_CTS 2

/* Measurement sample, 24 bytes. */
typedef struct wlan_meas_sample {
    int16_t rssi;       /* 0: units of 0.5 dB (twice the dBm value) */
    uint8_t pad_2[2];
    int32_t age;        /* 4: passive: age in ms, -1 when unknown; ranging: 0 */
    uint64_t time_us;   /* 8: wall-clock microseconds */
    uint16_t rtt;       /* 16: ranging: round-trip time in ns; passive: 0 */
    uint8_t pad_18[6];
} wlan_meas_sample;

/* AP entry, 80 bytes (the BSS descriptor bss_info has the same layout). */
typedef struct wlan_meas_ap {
    uint8_t bssid[6];          /* 0 */
    uint8_t channel;           /* 6: passive: channel index; ranging: driver's channel */
    uint8_t pad_7[3];
    uint8_t num_meas;          /* 10 */
    uint8_t pad_11[5];
    wlan_meas_sample *meas;    /* 16: this AP's first sample */
    uint8_t msap_enabled;      /* 24 */
    uint8_t wpa_or_open;       /* 25 */
    uint8_t msap_byte0;        /* 26 */
    uint8_t msap_byte5;        /* 27 */
    uint32_t msap_word;        /* 28 */
    uint8_t ssid_len;          /* 32: 0 to 32 */
    uint8_t ssid[32];          /* 33: no terminator */
    uint8_t pad_65[15];
} wlan_meas_ap;

/* Record header, 48 bytes. */
typedef struct wlan_meas_hdr {
    uint16_t rec_type;     /* 0: always 30 */
    uint8_t pad_2[14];
    uint32_t result_flag;  /* 16 */
    uint32_t meas_kind;    /* 20: 1 passive, 2 ranging */
    uint16_t num_aps;      /* 24 */
    uint8_t pad_26[6];
    wlan_meas_ap *aps;     /* 32: record start + 48 (NULL in a ranging report without APs) */
    uint32_t rtsctsTag;    /* 40 */
    uint8_t pad_44[4];
} wlan_meas_hdr;

/* Passive measurement record, 5248 bytes. */
typedef struct wlan_meas {
    wlan_meas_hdr hdr;                        /* 0 */
    wlan_meas_ap ap[NUM_MAX_BSSIDS];          /* 48 + 80 i */
    wlan_meas_sample sample[NUM_MAX_BSSIDS];  /* 4048 + 24 i */
} wlan_meas;

/* Ranging report: the header, then num_aps AP entries at 48 + 80 i, then the
 * samples of all APs, AP after AP, from 48 + 80 num_aps. Its size follows its
 * content: 48 + sum over the APs of (80 + 24 num_meas). */
typedef struct rts_cts_scan_meas {
    wlan_meas_hdr hdr;
} rts_cts_scan_meas;

NORWIX_STATIC_ASSERT(sizeof(wlan_meas_sample) == 24, "sample size");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_sample, rssi) == 0, "sample rssi");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_sample, age) == 4, "sample age");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_sample, time_us) == 8, "sample time_us");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_sample, rtt) == 16, "sample rtt");
NORWIX_STATIC_ASSERT(sizeof(wlan_meas_ap) == 80, "AP entry size");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, bssid) == 0, "ap bssid");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, channel) == 6, "ap channel");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, num_meas) == 10, "ap num_meas");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, meas) == 16, "ap meas");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, msap_enabled) == 24, "ap msap_enabled");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, wpa_or_open) == 25, "ap wpa_or_open");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, msap_byte0) == 26, "ap msap_byte0");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, msap_byte5) == 27, "ap msap_byte5");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, msap_word) == 28, "ap msap_word");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, ssid_len) == 32, "ap ssid_len");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_ap, ssid) == 33, "ap ssid");
NORWIX_STATIC_ASSERT(sizeof(wlan_meas_hdr) == 48, "header size");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_hdr, rec_type) == 0, "hdr rec_type");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_hdr, result_flag) == 16, "hdr result_flag");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_hdr, meas_kind) == 20, "hdr meas_kind");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_hdr, num_aps) == 24, "hdr num_aps");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_hdr, aps) == 32, "hdr aps");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas_hdr, rtsctsTag) == 40, "hdr rtsctsTag");
NORWIX_STATIC_ASSERT(sizeof(wlan_meas) == 5248, "record size");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas, ap) == 48, "record AP entries");
NORWIX_STATIC_ASSERT(offsetof(wlan_meas, sample) == 4048, "record samples");
NORWIX_STATIC_ASSERT(sizeof(rts_cts_scan_meas) == 48, "ranging report header");

struct bss_info; /* nl80211_scan.h */

/* The active record, or NULL. */
NORWIX_API extern wlan_meas *ptr_to_xchk;
/* Maximum age of a measurement in seconds for the running request; 0: no filter. */
NORWIX_API extern int max_meas_age_sec_x;
/* Monotonic ms at which the last scan trigger was sent; 0 before the first. */
NORWIX_API extern uint64_t wipsiw_scan_req_time;
NORWIX_API extern const int cMaxTime;           /* -1 */
NORWIX_API extern const int cRssiOffset;        /* 100: offset of the driver's RSSI */
NORWIX_API extern const int cNanosecsPerSample; /* 25: ns per driver RTT unit */

/* Record operations; record must be the active record (the process stops otherwise). */
NORWIX_API void iwss_bss_reset_records(wlan_meas *record);
NORWIX_API void iwss_bss_insert_record(wlan_meas *record, const uint8_t *bssid, const uint8_t *ssid,
                                       int rssi, int age, const struct bss_info *info);
NORWIX_API void iwss_bss_close_record(wlan_meas *record);

/* Passive scan: a record the caller releases with iwss_free_meas_result, or NULL. */
NORWIX_API wlan_meas *iwss_proc_iwmm_req_passive_scan_with_live_meas(int cached,
                                                                     unsigned int max_cache_age_sec,
                                                                     int max_meas_age_sec);

/* RTS/CTS ranging on up to 8 APs (bssids: count packed 6-byte addresses). */
NORWIX_API rts_cts_scan_meas *wips_rts_cts_scan(int tag, int count, const uint8_t *bssids,
                                                const int *channels);
/* Converts a raw ranging response (first_ap and walk_start: rsp + 20) in a
 * buffer of WipsGetMaxDataLength() bytes, reading no further. Halves large
 * rtt counts of rsp in place. */
NORWIX_API rts_cts_scan_meas *wips_report_rts_cts_meas(uint8_t *rsp, uint8_t *first_ap,
                                                       uint8_t *walk_start);

/* Service start and stop of the driver channel: 0 or -1. */
NORWIX_API int korvi_iwss_wlan_init(void);
NORWIX_API int korvi_iwss_wlan_close(void);
/* Releases a measurement record or ranging report. */
NORWIX_API void iwss_free_meas_result(void *record);

#ifdef __cplusplus
}
#endif

#endif
