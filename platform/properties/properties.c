/* Stand-in for the device's system properties: see include/cutils/properties.h. */
#include "cutils/properties.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_MEMORY_PROPS 64

/* Only the first g_count entries are live and their keys are distinct; g_lock guards both the
   array and the count. */
struct prop {
    char key[PROPERTY_KEY_MAX * 4];
    char value[PROPERTY_VALUE_MAX];
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct prop g_props[MAX_MEMORY_PROPS]; /* written by the test hooks */
static int g_count;

static void copy_value(char *dst, const char *src, size_t n)
{
    /* Leaves room for the terminator: a 100-byte value is cut to 91 bytes, with the NUL at
       dst[91]. */
    if (n > PROPERTY_VALUE_MAX - 1)
        n = PROPERTY_VALUE_MAX - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void property_standin_set(const char *key, const char *value)
{
    pthread_mutex_lock(&g_lock);
    int i;
    /* Ends with i == g_count when the key is absent; the branches below rely on that. */
    for (i = 0; i < g_count; i++)
        if (strcmp(g_props[i].key, key) == 0)
            break;
    if (value == NULL) {
        /* The last entry fills the gap, so order is not kept. Removing an absent key does nothing. */
        if (i < g_count)
            g_props[i] = g_props[--g_count];
    } else if (i < g_count || g_count < MAX_MEMORY_PROPS) {
        if (i == g_count)
            g_count++;
        snprintf(g_props[i].key, sizeof g_props[i].key, "%s", key);
        copy_value(g_props[i].value, value, strlen(value));
    }
    pthread_mutex_unlock(&g_lock);
}

void property_standin_clear(void)
{
    pthread_mutex_lock(&g_lock);
    g_count = 0;
    pthread_mutex_unlock(&g_lock);
}

/* Looks key up in the file; returns 1 and fills value when found. */
static int lookup_file(const char *key, char *value)
{
    const char *path = getenv("ANDROID_PROPERTY_FILE");
    if (!path || !*path)
        return 0;
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char line[1024];
    size_t klen = strlen(key);
    int found = 0;
    while (fgets(line, sizeof line, f)) {
        size_t n = strcspn(line, "\r\n");
        line[n] = '\0';
        if (line[0] == '#' || line[0] == '\0')
            continue;
        /* The '=' test demands the whole key: "wifi" does not match "wifi.interface=wlan0", whose
           byte 4 is '.'. */
        if (strncmp(line, key, klen) == 0 && line[klen] == '=') {
            const char *v = line + klen + 1;
            copy_value(value, v, strlen(v));
            found = 1; /* a later line overrides an earlier one */
        }
    }
    fclose(f);
    return found;
}

int property_get(const char *key, char *value, const char *default_value)
{
    int found = 0;
    value[0] = '\0';
    if (key) {
        pthread_mutex_lock(&g_lock);
        for (int i = 0; i < g_count; i++) {
            if (strcmp(g_props[i].key, key) == 0) {
                /* Copies the full array whatever the value's length, so the caller's buffer must
                   hold PROPERTY_VALUE_MAX bytes. */
                memcpy(value, g_props[i].value, PROPERTY_VALUE_MAX);
                found = 1;
                break;
            }
        }
        pthread_mutex_unlock(&g_lock);
        /* An in-memory entry with an empty value still counts as found: it hides the file's value,
           and the default applies. */
        if (!found)
            found = lookup_file(key, value);
    }
    int len = (int)strlen(value);
    if (len == 0 && default_value) {
        copy_value(value, default_value, strlen(default_value));
        /* Measured again because the copy may have cut the default. */
        len = (int)strlen(value);
    }
    return len;
}
