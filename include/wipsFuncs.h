/*
 * libnorwix wireless-extensions driver channel: the ioctl and rtnetlink
 * sockets to the Wi-Fi driver, RTS/CTS ranging and the wireless-extensions
 * passive scan, and the driver's private interface (ioctl numbers, event
 * texts, request and response layouts).
 *
 * All multi-byte fields of the driver formats are little-endian and the
 * records are packed.
 */
#ifndef NORWIX_WIPSFUNCS_H
#define NORWIX_WIPSFUNCS_H

#include <stddef.h>
#include <stdint.h>

#include "norwix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Private ioctls of the driver (SIOCIWFIRSTPRIV + 17 and + 19). */
#define SET_INNAV 0x8BF1   /* 35825: start a ranging measurement, u.data = innav_req, length 70 */
#define GET_MEASURE 0x8BF3 /* 35827: read the ranging response into a 65534-byte buffer */

/* Wireless event results of the event waiter. */
#define INNAV_MEAS_COMPLETE 201
#define INNAV_SCAN_COMPLETE 202
#define INNAV_MEAS_FAILED (-201)
#define INNAV_MEAS_INVALID_MODE (-202)
#define INNAV_OTHER_CMD (-203)
#define INNAV_NO_EVENT (-204)

/* Texts of the driver's IWEVCUSTOM events (searched as substrings). */
#define INNAV_EVENT_TEXT_SUCCESS "TAVO: OEM-DATA-REQ-SUCCESS"
#define INNAV_EVENT_TEXT_FAILED "TAVO: OEM-DATA-REQ-FAILED"
#define INNAV_EVENT_TEXT_INVALID_MODE "TAVO: OEM-DATA-REQ-INVALID-MODE"

#define WIPS_MAX_DATA_LENGTH 65534 /* size of the receive buffer and the most one call delivers */
#define WIPS_PASSIVE_SCAN_BOUND_MS 15000 /* WipsPassiveScan returns within this long */
#define INNAV_MAX_BSSIDS 8

/* Ranging request entry, 8 bytes. */
typedef struct __attribute__((packed)) innav_req_ap {
    uint8_t bssid[6];  /* 0 */
    uint16_t channel;  /* 6: low 16 bits of the caller's channel */
} innav_req_ap;

/* Ranging request sent with SET_INNAV, 70 bytes. */
typedef struct __attribute__((packed)) innav_req {
    uint8_t numBSSIDs;                    /* 0: at most 8 */
    uint8_t measPerAP;                    /* 1: low 8 bits of max_meas_per_ap */
    uint16_t reserved_one;                /* 2: always 1 */
    uint16_t rtsctsTag;                   /* 4 */
    innav_req_ap ap[INNAV_MAX_BSSIDS];    /* 6 */
} innav_req;

/* Ranging response header, 20 bytes. */
typedef struct __attribute__((packed)) innav_rsp_hdr {
    uint16_t numBSSIDs;       /* 0 */
    uint8_t reserved_2[10];   /* 2: carried through unread */
    uint64_t rtsctsTag;       /* 12 */
} innav_rsp_hdr;

/* Head of one AP record of the response, 8 bytes; numMeas innav_rsp_meas follow. */
typedef struct __attribute__((packed)) innav_rsp_ap {
    uint8_t bssid[6];  /* 0 */
    uint8_t numMeas;   /* 6 */
    uint8_t channel;   /* 7 */
} innav_rsp_ap;

/* One measurement of the response, 28 bytes. */
typedef struct __attribute__((packed)) innav_rsp_meas {
    uint64_t rssi;     /* 0: low 16 bits, signed, offset by cRssiOffset */
    uint16_t rtt;      /* 8: units of cNanosecsPerSample ns */
    uint16_t snr;      /* 10 */
    uint64_t timeLo;   /* 12 */
    uint64_t timeHi;   /* 20 */
} innav_rsp_meas;

NORWIX_STATIC_ASSERT(sizeof(innav_req_ap) == 8, "innav_req_ap size");
NORWIX_STATIC_ASSERT(offsetof(innav_req_ap, channel) == 6, "innav_req_ap channel");
NORWIX_STATIC_ASSERT(sizeof(innav_req) == 70, "innav_req size");
NORWIX_STATIC_ASSERT(offsetof(innav_req, measPerAP) == 1, "innav_req measPerAP");
NORWIX_STATIC_ASSERT(offsetof(innav_req, reserved_one) == 2, "innav_req word 2");
NORWIX_STATIC_ASSERT(offsetof(innav_req, rtsctsTag) == 4, "innav_req rtsctsTag");
NORWIX_STATIC_ASSERT(offsetof(innav_req, ap) == 6, "innav_req entries");
NORWIX_STATIC_ASSERT(sizeof(innav_rsp_hdr) == 20, "innav_rsp_hdr size");
NORWIX_STATIC_ASSERT(offsetof(innav_rsp_hdr, rtsctsTag) == 12, "innav_rsp_hdr rtsctsTag");
NORWIX_STATIC_ASSERT(sizeof(innav_rsp_ap) == 8, "innav_rsp_ap size");
NORWIX_STATIC_ASSERT(offsetof(innav_rsp_ap, numMeas) == 6, "innav_rsp_ap numMeas");
NORWIX_STATIC_ASSERT(offsetof(innav_rsp_ap, channel) == 7, "innav_rsp_ap channel");
NORWIX_STATIC_ASSERT(sizeof(innav_rsp_meas) == 28, "innav_rsp_meas size");
NORWIX_STATIC_ASSERT(offsetof(innav_rsp_meas, rtt) == 8, "innav_rsp_meas rtt");
NORWIX_STATIC_ASSERT(offsetof(innav_rsp_meas, snr) == 10, "innav_rsp_meas snr");
NORWIX_STATIC_ASSERT(offsetof(innav_rsp_meas, timeLo) == 12, "innav_rsp_meas timeLo");
NORWIX_STATIC_ASSERT(offsetof(innav_rsp_meas, timeHi) == 20, "innav_rsp_meas timeHi");

/* The driver's combined-scan command ("CSCAN S" header, SSID, passive dwell,
 * channels 1-11, probe section), sent with SIOCSIWPRIV, 41 bytes. */
#define CSCAN_COMMAND_LEN 41
#define CSCAN_COMMAND_BYTES                                                    \
    {                                                                          \
        'C', 'S', 'C', 'A', 'N', ' ', 'S', 0x01, 0x00, 0x00, 'S', 0x00, 'O', 2, \
        'C', 11, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0,  \
        11, 0, 'P', 0x82, 0x82                                                 \
    }

/* Length of the wireless-extensions scan request (struct iw_scan_req). */
#define WIPS_SCAN_REQ_LEN 316

/* Driver channel: 0, or -1 / bind's result on failure. A failed open keeps
 * only its ioctl socket (enough for a read-only scan); WipsClose releases it.
 * Without wifi.interface: 0, and an open channel stays as it is. Its
 * descriptors are close-on-exec; a child of fork() gets the channel closed
 * and opens its own. No lock is held across fork() or the open's question
 * to the driver (SIOCGIWPRIV): a fork, a close or an operation on another
 * thread never waits for it. */
NORWIX_API int WipsOpen(void);
/* Closes what the channel holds, once a running operation has ended (from
 * that operation's own thread: tells it to end, and its end closes); 0.
 * Async-signal-safe: a signal handler may call it, on any thread, also one
 * interrupted inside the library. On the operation's own thread it returns
 * at once; on another it waits, as any close, for the operation (woken at
 * once) to return. fork() from a handler is safe too; the other functions
 * are not for handlers. */
NORWIX_API int WipsClose(void);
/* 1 when the property "wifi.vendor" begins with "zyn". */
NORWIX_API int WipsIsWlanDriverZyn(void);
/* 65534: the most data one WipsScan or WipsPassiveScan delivers. */
NORWIX_API size_t WipsGetMaxDataLength(void);
/* The channel serves one WipsScan or WipsPassiveScan at a time: a second one,
 * on any thread, returns -1 at once. WipsClose ends a running one.
 * A request that a signal interrupts in the driver (EINTR from SET_INNAV,
 * SIOCSIWSCAN, SIOCSIWPRIV; a handler without SA_RESTART) fails with -1 and
 * is not sent again: the driver may have taken it. Reads are asked again. */
/* One RTS/CTS ranging measurement; out receives the raw response or a failure
 * text. A response whose tag (its low 16 bits) is not the request's is an
 * earlier request's: it is not delivered, and the call returns -1. */
NORWIX_API int WipsScan(uint16_t tag, int count, const uint8_t *bssids, const int *channels,
                        uint8_t *out, uint32_t *outLen);
/* Wireless-extensions passive scan (readOnly: only read what the driver
 * holds). Returns within WIPS_PASSIVE_SCAN_BOUND_MS (15 s) in all: the start,
 * the wait for the scan's end and the reads while the radio scans. Where
 * SIOCSIWSCAN (or, read-only, SIOCGIWSCAN) answers ENOTTY or EOPNOTSUPP, as
 * on a kernel without wireless extensions, the same call scans passively
 * through nl80211 on the same interface (read-only: reads its results),
 * within the same bound, and delivers the data SIOCGIWSCAN would have
 * returned for them. */
NORWIX_API int WipsPassiveScan(uint8_t *dst, uint32_t *dstLen, int readOnly);

#ifdef __cplusplus
}
#endif

#endif
