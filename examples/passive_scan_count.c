/*
 * A small host of libnorwix: one passive scan, then the number of access
 * points in the measurement record.
 *
 *   passive_scan_count            a fresh scan (needs CAP_NET_ADMIN)
 *   passive_scan_count --cached   the kernel's cached results when fresh
 */
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <norwix.h>

int main(int argc, char **argv)
{
    const int cached = argc > 1 && strcmp(argv[1], "--cached") == 0;

    /* The library scans wlan0; without it there is nothing to ask for. */
    if (if_nametoindex("wlan0") == 0) {
        fprintf(stderr, "passive_scan_count: there is no interface wlan0\n");
        return 1;
    }
    wlan_meas *record = iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, 10, 0);
    if (record == NULL) {
        fprintf(stderr, "passive_scan_count: the passive scan returned no record\n");
        return 1;
    }
    printf("APs: %u\n", (unsigned)record->hdr.num_aps);
    iwss_free_meas_result(record);
    return 0;
}
