/*
 * libnorwix nl80211 scanner: the scan trigger and result dump, the listeners,
 * and the element scanner and utilities that turn one scan result into the
 * fields of a measurement.
 */
#ifndef NORWIX_NL80211_SCAN_H
#define NORWIX_NL80211_SCAN_H

#include <stddef.h>
#include <stdint.h>

#include "norwix.h"
#include "norwix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nl_sock;
struct nl_cache;
struct genl_family;

/* BSS descriptor, 80 bytes, laid out like an AP entry (wlan_meas_ap) so the
 * insert copies each field to the same offset. */
typedef struct bss_info {
    uint8_t bssid[6];          /* 0: not filled in the descriptor */
    uint8_t channel;           /* 6: low 8 bits of GetChanIndex(frequency) */
    uint8_t reserved_7[17];
    uint8_t msap_enabled;      /* 24 */
    uint8_t wpa_or_open;       /* 25 */
    uint8_t msap_byte0;        /* 26 */
    uint8_t msap_byte5;        /* 27 */
    uint32_t msap_word;        /* 28 */
    uint8_t ssid_len;          /* 32 */
    uint8_t ssid[32];          /* 33: not filled in the descriptor */
    uint8_t reserved_65;
    int8_t cell_power_limit;   /* 66: dBm; 127 when the BSS has no cell power element */
    uint8_t reserved_67[13];
} bss_info;

NORWIX_STATIC_ASSERT(sizeof(bss_info) == 80, "bss_info size");
NORWIX_STATIC_ASSERT(offsetof(bss_info, channel) == offsetof(wlan_meas_ap, channel), "channel");
NORWIX_STATIC_ASSERT(offsetof(bss_info, msap_enabled) == 24, "msap_enabled");
NORWIX_STATIC_ASSERT(offsetof(bss_info, wpa_or_open) == 25, "wpa_or_open");
NORWIX_STATIC_ASSERT(offsetof(bss_info, msap_byte0) == 26, "msap_byte0");
NORWIX_STATIC_ASSERT(offsetof(bss_info, msap_byte5) == 27, "msap_byte5");
NORWIX_STATIC_ASSERT(offsetof(bss_info, msap_word) == 28, "msap_word");
NORWIX_STATIC_ASSERT(offsetof(bss_info, ssid_len) == 32, "ssid_len");
NORWIX_STATIC_ASSERT(offsetof(bss_info, ssid) == 33, "ssid");
NORWIX_STATIC_ASSERT(offsetof(bss_info, cell_power_limit) == 66, "cell_power_limit");

/* Element identifiers the scanner recognises. */
#define WLAN_EID_SSID 0
#define WLAN_EID_RSN 48
#define WLAN_EID_CELL_POWER 150
#define WLAN_EID_VENDOR_SPECIFIC 221

/* Vendor OUI of the age element (body bytes 0-2), followed in the body by
 * 00 01 00 00 and a 32-bit little-endian age in units of 10 ms. */
#define TAVO_AGE_IE_OUI_0 0x02
#define TAVO_AGE_IE_OUI_1 0x4E
#define TAVO_AGE_IE_OUI_2 0x57

#define NUM_FREQ_BANDS 64
#define NUM_FREQ_BANDS24 14

/* Frequencies in MHz: channel index i (from 1) is freq_bands[i - 1]. */
NORWIX_API extern const int freq_bands[NUM_FREQ_BANDS];
/* The 2.4 GHz channels 1 to 14, the frequencies of the scan trigger. */
NORWIX_API extern const int freq_bands24[NUM_FREQ_BANDS24];

/* Walks an element list and fills info; an age element replaces *age (ms). */
NORWIX_API void print_and_scan_ies(const unsigned char *ie, int ielen, bss_info *info, int *age);
/* Element tests, given the element's identifier byte; 1 when it matches. */
NORWIX_API int is_tavo_age_ie(const unsigned char *ie, int *age);
NORWIX_API int is_msap_ie(const unsigned char *ie, bss_info *info);
NORWIX_API void decode_cell_power_ie(const unsigned char *ie, bss_info *info);
/* Channel index 1 to 64 of freq (MHz) in freq_bands, or -1. */
NORWIX_API int GetChanIndex(int freq);
/* Writes the 6 bytes of addr as "xx:xx:xx:xx:xx:xx" (buf: 18 bytes at least). */
NORWIX_API void mac_addr_n2a(char *buf, const unsigned char *addr);
/* Copies at most 32 SSID bytes into out (33 bytes at least), NUL-terminated,
 * with every byte outside 0x20..0x7E replaced by '_'. Returns out. */
NORWIX_API char *wipsiw_convert_ssid_to_string(const unsigned char *ssid, uint8_t len, char *out);

/* The process-wide generic netlink connection to nl80211. */
typedef struct wipsiw_nl80211_conn {
    struct nl_sock *sock;
    struct genl_family *family;
    struct nl_cache *cache;
    int32_t family_id;
} wipsiw_nl80211_conn;

/* Fills the active record with the kernel's scan results (a fresh 2.4 GHz
 * scan first when cached is 0) and closes it. */
NORWIX_API int WipsScanUsingNL(wlan_meas *record, int cached);
/* Id of the multicast group of a generic netlink family, -2 when absent, or a negative errno. */
NORWIX_API int nl_get_multicast_id(struct nl_sock *sock, const char *family, const char *group);
/* Waits on conn->sock, a member of nl80211's "scan" group, for
 * NL80211_CMD_NEW_SCAN_RESULTS (34) or NL80211_CMD_SCAN_ABORTED (35) of wlan0;
 * -1 after 10 s of silence or 15 s in all, or a negative error. */
NORWIX_API int do_listen_events(wipsiw_nl80211_conn *conn);

#ifdef __cplusplus
}
#endif

#endif
