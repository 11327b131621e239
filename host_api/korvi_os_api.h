/*
 * What libnorwix takes from the positioning stack's OS-API library
 * (libkorvi_os_api): the host configuration record, the allocator and two
 * clocks. The record is laid out by the host; libnorwix reads five 32-bit
 * fields at fixed offsets and never writes it.
 */
#ifndef NORWIX_KORVI_OS_API_H
#define NORWIX_KORVI_OS_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korvi_conf_t {
    int32_t log_level;        /* 0: gates every message (1 errors .. 4 details) */
    uint8_t reserved_4[384];
    int32_t wlan_enable_1;    /* 388: open/close the driver channel when this or the next is set */
    int32_t wlan_enable_2;    /* 392 */
    int32_t max_meas_per_ap;  /* 396: measurements per AP asked and accepted in ranging */
    uint8_t reserved_400[348];
    int32_t use_private_scan; /* 748: start the wireless-extensions scan with the combined-scan command */
    uint8_t reserved_752[256];
} korvi_conf_t;

#ifdef __cplusplus
static_assert(offsetof(korvi_conf_t, log_level) == 0);
static_assert(offsetof(korvi_conf_t, wlan_enable_1) == 388);
static_assert(offsetof(korvi_conf_t, wlan_enable_2) == 392);
static_assert(offsetof(korvi_conf_t, max_meas_per_ap) == 396);
static_assert(offsetof(korvi_conf_t, use_private_scan) == 748);
#else
_Static_assert(offsetof(korvi_conf_t, log_level) == 0, "log_level");
_Static_assert(offsetof(korvi_conf_t, wlan_enable_1) == 388, "wlan_enable_1");
_Static_assert(offsetof(korvi_conf_t, wlan_enable_2) == 392, "wlan_enable_2");
_Static_assert(offsetof(korvi_conf_t, max_meas_per_ap) == 396, "max_meas_per_ap");
_Static_assert(offsetof(korvi_conf_t, use_private_scan) == 748, "use_private_scan");
#endif

/* The host's configuration record. */
extern korvi_conf_t korvi_conf;

/* Allocates size bytes; file and line name the caller. NULL on failure. */
void *korvi_malloc(uint32_t size, const char *file, int line);
/* Releases a block from korvi_malloc. */
int korvi_free(void *block, const char *file, int line);
/* Wall-clock time in milliseconds. */
uint64_t korvi_time_ms(void);
/* Milliseconds of a clock that never goes back. */
uint64_t korvi_time_ms_monotonic(void);

#ifdef __cplusplus
}
#endif

#endif
