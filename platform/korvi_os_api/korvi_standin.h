/*
 * Test hooks of the host OS-API stand-in (libkorvi_os_api.so). They are not
 * part of the host's interface; libnorwix never calls them.
 *
 * Defaults of korvi_conf: log_level 1, wlan_enable_1 1, wlan_enable_2 0,
 * max_meas_per_ap 5, use_private_scan 0. At load, a key=value file named by
 * the environment variable KORVI_CONF_FILE overrides them, with the field
 * names as keys ('#' starts a comment line), e.g.
 *     log_level=4
 *     use_private_scan=1
 */
#ifndef NORWIX_PLATFORM_KORVI_STANDIN_H
#define NORWIX_PLATFORM_KORVI_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t (*korvi_clock_fn)(void);

/* Replaces the clocks (NULL restores CLOCK_REALTIME / CLOCK_MONOTONIC). */
void korvi_standin_set_clocks(korvi_clock_fn wall_ms, korvi_clock_fn monotonic_ms);

/* Restores the documented defaults of korvi_conf (the file is not re-read). */
void korvi_standin_reset_conf(void);
/* Reads a key=value file into korvi_conf; returns 0, or -1 if it cannot be opened. */
int korvi_standin_load_conf(const char *path);

/* Makes the n-th following korvi_malloc call fail (1 = the next one); 0 disarms. */
void korvi_standin_fail_malloc(int n);
/* Number of blocks allocated and not yet freed. */
long korvi_standin_live_blocks(void);
/* Size asked by the last successful korvi_malloc. */
uint32_t korvi_standin_last_malloc_size(void);

#ifdef __cplusplus
}
#endif

#endif
