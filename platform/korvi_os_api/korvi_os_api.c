/* Stand-in for the host OS-API library: see host_api/korvi_os_api.h and korvi_standin.h. */
#include "korvi_os_api.h"
#include "korvi_standin.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Provides the configuration record, an allocator that counts its live blocks, and two clocks that
   tests can replace. Before main runs, the record gets its defaults and then any overrides from
   the file named by KORVI_CONF_FILE. Tests can also make a chosen allocation fail and read back
   the live count and the last size requested. */
korvi_conf_t korvi_conf;

static korvi_clock_fn g_wall;      /* set by tests; NULL: CLOCK_REALTIME */
static korvi_clock_fn g_monotonic; /* set by tests; NULL: CLOCK_MONOTONIC */
static atomic_int g_fail_in;       /* korvi_malloc calls until a forced failure; 0: none */
static atomic_long g_live;         /* blocks handed out and not freed */
static atomic_uint g_last_size;

void korvi_standin_reset_conf(void)
{
    memset(&korvi_conf, 0, sizeof korvi_conf);
    korvi_conf.log_level = 1;
    korvi_conf.wlan_enable_1 = 1;
    korvi_conf.wlan_enable_2 = 0;
    korvi_conf.max_meas_per_ap = 5;
    korvi_conf.use_private_scan = 0;
}

/* Overrides only the fields named by key=value lines; the others keep their current values.
   Returns -1 if the file cannot be opened. */
int korvi_standin_load_conf(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    static const struct {
        const char *key;
        int32_t *field;
    } keys[] = {
        {"log_level", &korvi_conf.log_level},
        {"wlan_enable_1", &korvi_conf.wlan_enable_1},
        {"wlan_enable_2", &korvi_conf.wlan_enable_2},
        {"max_meas_per_ap", &korvi_conf.max_meas_per_ap},
        {"use_private_scan", &korvi_conf.use_private_scan},
    };
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#')
            continue;
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = '\0';
        /* The key must match exactly, so a space before '=' makes the line ignored, as does an
           unknown key. Base 0 lets values be decimal, hex or octal: 0x10 stores 16, 010 stores 8. */
        for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
            if (strcmp(line, keys[i].key) == 0)
                *keys[i].field = (int32_t)strtol(eq + 1, NULL, 0);
    }
    fclose(f);
    return 0;
}

__attribute__((constructor)) static void korvi_standin_init(void)
{
    korvi_standin_reset_conf();
    const char *path = getenv("KORVI_CONF_FILE");
    if (path && *path && korvi_standin_load_conf(path) != 0)
        fprintf(stderr, "korvi_os_api: cannot read KORVI_CONF_FILE %s\n", path);
}

/* Each clock is replaced on its own; NULL returns that one to the system clock. */
void korvi_standin_set_clocks(korvi_clock_fn wall_ms, korvi_clock_fn monotonic_ms)
{
    g_wall = wall_ms;
    g_monotonic = monotonic_ms;
}

void korvi_standin_fail_malloc(int n) { atomic_store(&g_fail_in, n); }
long korvi_standin_live_blocks(void) { return atomic_load(&g_live); }
uint32_t korvi_standin_last_malloc_size(void) { return atomic_load(&g_last_size); }

void *korvi_malloc(uint32_t size, const char *file, int line)
{
    (void)file;
    (void)line;
    /* Counts down to a single failure: with 3 set, two calls proceed, the third returns NULL and
       leaves 0, which turns the countdown off. */
    int n = atomic_load(&g_fail_in);
    if (n > 0) {
        atomic_store(&g_fail_in, n - 1);
        if (n == 1)
            return NULL;
    }
    /* Asking for at least one byte means NULL can only signal failure, even for size 0; the size
       recorded below is still the one requested. */
    void *p = malloc(size ? size : 1);
    if (p) {
        atomic_fetch_add(&g_live, 1);
        atomic_store(&g_last_size, size);
    }
    return p;
}

int korvi_free(void *block, const char *file, int line)
{
    (void)file;
    (void)line;
    /* NULL was never counted as a live block, so it must not lower the count. */
    if (block)
        atomic_fetch_sub(&g_live, 1);
    free(block);
    return 0;
}

static uint64_t clock_ms(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    /* Both parts round down to whole milliseconds: 2 s and 345678901 ns give 2000 + 345 = 2345. */
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t korvi_time_ms(void) { return g_wall ? g_wall() : clock_ms(CLOCK_REALTIME); }
uint64_t korvi_time_ms_monotonic(void) { return g_monotonic ? g_monotonic() : clock_ms(CLOCK_MONOTONIC); }
