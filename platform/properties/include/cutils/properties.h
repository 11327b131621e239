/*
 * Stand-in for the device's system properties (property_get of libcutils).
 *
 * Properties are read from a text file named by the environment variable
 * ANDROID_PROPERTY_FILE, read anew at every call:
 *
 *     # comment
 *     wifi.interface=wlan0
 *     wifi.vendor=zyn-example
 *
 * Blank lines and lines starting with '#' are ignored; the key and value are
 * taken as they stand (no quotes, no trimming inside the value). Values are
 * cut to PROPERTY_VALUE_MAX - 1 (91) bytes, as on a device.
 *
 * Tests may also set properties in memory; those take precedence over the file.
 */
#ifndef NORWIX_PLATFORM_CUTILS_PROPERTIES_H
#define NORWIX_PLATFORM_CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the value of key into value (PROPERTY_VALUE_MAX bytes), NUL-terminated,
 * and returns its length. When the property is absent or empty, copies
 * default_value instead (if not NULL) and returns its length; otherwise
 * writes the empty string and returns 0. */
int property_get(const char *key, char *value, const char *default_value);

/* Test hooks of the stand-in (not part of the device library). */
/* Sets key to value in memory; a NULL value removes the in-memory entry. */
void property_standin_set(const char *key, const char *value);
/* Removes every in-memory entry. */
void property_standin_clear(void);

#ifdef __cplusplus
}
#endif

#endif
