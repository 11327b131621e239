// Scan service: the measurement record and its single active instance, the
// passive scan request, service start and stop, and the release of results
// (the ranging request and report: ranging_report.cpp).
#include "norwix.h"

#include <android/log.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bytes.h"
#include "korvi_os_api.h"
#include "log.h"
#include "nl80211_scan.h"
#include "ranging_response.h"
#include "record.h"
#include "thread_annotations.h"
#include "wipsFuncs.h"
#include "wrapping.h"

using namespace norwix;

// ---- Process-wide state of the scan service ---------------------------------

namespace {
// Guards ptr_to_xchk and the signal that wakes the request waiting for its
// record to be closed.
constinit Mutex meas_done_mutex;
pthread_cond_t meas_done_cond = PTHREAD_COND_INITIALIZER;
} // namespace

extern "C" {
// The active record: set by record creation, cleared by the close or by a
// scan step that failed, always under meas_done_mutex and with an atomic
// store; read under the mutex by the request's wait, reset and close, and
// by the insert, once per BSS of a dump, with an atomic load alone.
wlan_meas *ptr_to_xchk GUARDED_BY(meas_done_mutex) = nullptr;
// Age limit of the running request in seconds: written by the scan step under
// its request mutex, read by the insert's age filter.
int max_meas_age_sec_x = 0;
// Monotonic ms of the last scan trigger: written by the nl80211 scanner, read
// by the insert's age filter.
uint64_t wipsiw_scan_req_time = 0;
const int cMaxTime = -1;
const int cRssiOffset = 100;
const int cNanosecsPerSample = 25;
}

namespace {

wlan_meas *active_record() EXCLUDES(meas_done_mutex)
{
    meas_done_mutex.lock();
    wlan_meas *r = ptr_to_xchk;
    meas_done_mutex.unlock();
    return r;
}

void store_active_record(wlan_meas *r) REQUIRES(meas_done_mutex)
{
    __atomic_store_n(&ptr_to_xchk, r, __ATOMIC_RELEASE);
}

void set_active_record(wlan_meas *r) EXCLUDES(meas_done_mutex)
{
    meas_done_mutex.lock();
    store_active_record(r);
    meas_done_mutex.unlock();
}

// The insert runs on the thread that fills the active record, which the
// close on another thread can only clear: an atomic load is enough there
// and spares every BSS a lock and an unlock.
wlan_meas *active_record_for_insert() NO_THREAD_SAFETY_ANALYSIS
{
    return __atomic_load_n(&ptr_to_xchk, __ATOMIC_ACQUIRE);
}

constexpr const char *kSourceFile = "src/norwix.cpp";

// From msap_enabled to the end of msap_word: the descriptor's fields that the
// AP takes as they are, at the same offsets in both.
constexpr size_t kApFlagsLen = offsetof(wlan_meas_ap, ssid_len) - offsetof(wlan_meas_ap, msap_enabled);
static_assert(kApFlagsLen == 8 && offsetof(bss_info, msap_enabled) == offsetof(wlan_meas_ap, msap_enabled) &&
              offsetof(bss_info, wpa_or_open) == offsetof(wlan_meas_ap, wpa_or_open) &&
              offsetof(bss_info, msap_byte0) == offsetof(wlan_meas_ap, msap_byte0) &&
              offsetof(bss_info, msap_byte5) == offsetof(wlan_meas_ap, msap_byte5) &&
              offsetof(bss_info, msap_word) == offsetof(wlan_meas_ap, msap_word) &&
              offsetof(bss_info, ssid_len) == offsetof(wlan_meas_ap, ssid_len));

// A record other than the active one is a caller's error that must stop the
// process in every build type, so this does not rely on assert().
[[noreturn]] void active_record_check_failed(const char *operation, int line)
{
    __android_log_print(kPrioFatal, kTagNorwix, "%s:%d: %s: Assertion `p_wlan_meas == ptr_to_xchk' failed.",
                        kSourceFile, line, operation);
    std::fprintf(stderr, "%s:%d: %s: Assertion `p_wlan_meas == ptr_to_xchk' failed.\n", kSourceFile, line,
                 operation);
    std::fflush(stderr);
    std::abort();
}

#define NORWIX_CHECK_ACTIVE(p_wlan_meas, active)                                                                       \
    do {                                                                                                               \
        if ((p_wlan_meas) != (active))                                                                                 \
            active_record_check_failed(__func__, __LINE__);                                                            \
    } while (0)

// The insert's age filter, for a sighting of known age while the request
// has a limit: true when it was seen more than the limit before the scan
// was asked for (and is left out, with its detail line).
[[gnu::noinline]] bool older_than_the_limit(const wlan_meas_hdr &hdr, int age)
{
    // Signed: an age larger than the time since boot puts the sighting
    // before boot, which must not wrap around into the future.
    const int64_t seen_ms = static_cast<int64_t>(korvi_time_ms_monotonic()) - int64_t{age};
    const uint32_t limit_ms = wrapping_mul(static_cast<uint32_t>(max_meas_age_sec_x), 1000u);
    const int64_t delta_ms = seen_ms - static_cast<int64_t>(wipsiw_scan_req_time);
    if (delta_ms >= -int64_t{limit_ms})
        return false;
    log_detail(kTagNorwix, "IWSS: Filtered out AP %d age %lu msec older than %d msecs (delta %ld ms)\n", hdr.num_aps,
               static_cast<unsigned long>(static_cast<long>(age)), static_cast<int>(limit_ms),
               static_cast<long>(delta_ms));
    return true;
}

// The insert's stores, into the record's next free entry. Out of line: the
// checks before it, all that a BSS beyond the record's limit meets, then
// need no frame.
[[gnu::noinline]] void store_ap(wlan_meas *p_wlan_meas, const uint8_t *bssid, const uint8_t *ssid, int rssi, int age,
                                const bss_info *info)
{
    wlan_meas_hdr &hdr = p_wlan_meas->hdr;
    const unsigned n = hdr.num_aps;
    wlan_meas_ap &ap = p_wlan_meas->ap[n];
    wlan_meas_sample &sample = p_wlan_meas->sample[n];
    std::memcpy(ap.bssid, bssid, sizeof ap.bssid);
    ap.num_meas = 1;
    ap.meas = &sample;
    ap.channel = info->channel;
    std::memcpy(&ap.msap_enabled, &info->msap_enabled, kApFlagsLen);
    ap.ssid_len = info->ssid_len;
    if (ap.ssid_len > sizeof ap.ssid)
        ap.ssid_len = sizeof ap.ssid;
    if (ap.ssid_len > 0 && ssid != nullptr)
        std::memcpy(ap.ssid, ssid, ap.ssid_len);

    const uint64_t now_ms = korvi_time_ms();
    sample.rssi = static_cast<int16_t>(rssi);
    sample.age = age;
    // A wall clock behind the age (not yet set after boot) wraps, as it did.
    sample.time_us = wrapping_mul(
        age == -1 ? now_ms : wrapping_sub(now_ms, static_cast<uint64_t>(static_cast<int64_t>(age))), uint64_t{1000});
    sample.rtt = 0;
    hdr.num_aps = static_cast<uint16_t>(n + 1);
}

} // namespace

wlan_meas *norwix::create_active_record(const char *file, int line)
{
    auto *record = static_cast<wlan_meas *>(korvi_malloc(sizeof(wlan_meas), file, line));
    if (record == nullptr)
        return nullptr;
    std::memset(record, 0, sizeof *record);
    record->hdr.rec_type = WLAN_MEAS_REC_TYPE;
    record->hdr.meas_kind = WLAN_MEAS_KIND_PASSIVE;
    record->hdr.num_aps = 0;
    record->hdr.aps = record->ap;
    set_active_record(record);
    return record;
}

// ---- Record operations --------------------------------------------------------

extern "C" {

NORWIX_API void iwss_bss_reset_records(wlan_meas *p_wlan_meas)
{
    wlan_meas *const active = active_record();
    if (active == nullptr) {
        log_error(kTagNorwix, "Closed record already");
        return;
    }
    NORWIX_CHECK_ACTIVE(p_wlan_meas, active);
    // Only the count: entries keep their bytes until an insert overwrites them.
    p_wlan_meas->hdr.num_aps = 0;
}

NORWIX_API void iwss_bss_insert_record(wlan_meas *p_wlan_meas, const uint8_t *bssid, const uint8_t *ssid, int rssi,
                                       int age, const bss_info *info)
{
    // With no active record there is nothing to fill, whatever was passed
    // (a null record included).
    wlan_meas *const active = active_record_for_insert();
    if (active == nullptr)
        active_record_check_failed(__func__, __LINE__);
    NORWIX_CHECK_ACTIVE(p_wlan_meas, active);
    const wlan_meas_hdr &hdr = p_wlan_meas->hdr;

    // Before the first trigger there is no scan to be older than.
    if (age != -1 && max_meas_age_sec_x != 0 && wipsiw_scan_req_time != 0 && older_than_the_limit(hdr, age))
        return;
    if (hdr.num_aps >= NUM_MAX_BSSIDS) {
        // Every further BSS of a large dump comes here.
        if (details_enabled())
            log_detail(kTagNorwix, "IWSS: exceeds maxium measurement of NUM_MAX_BSSIDS, disgard\n");
        return;
    }
    store_ap(p_wlan_meas, bssid, ssid, rssi, age, info);
}

NORWIX_API void iwss_bss_close_record(wlan_meas *p_wlan_meas)
{
    wlan_meas *const active = active_record();
    if (active == nullptr) {
        log_error(kTagNorwix, "Closed record already");
        return;
    }
    NORWIX_CHECK_ACTIVE(p_wlan_meas, active);
    wlan_meas_hdr &hdr = p_wlan_meas->hdr;
    if (hdr.num_aps != 0)
        hdr.result_flag = 1;

    log_report(kTagNorwix, "********* Reporting %d PASSIVE SCAN Results *********", hdr.num_aps);
    for (unsigned i = 0; i < hdr.num_aps; i++) {
        const wlan_meas_ap &ap = p_wlan_meas->ap[i];
        const wlan_meas_sample &s = p_wlan_meas->sample[i];
        log_report(kTagNorwix, "%s, BSSID[%d]: MacId: %x:%x:%x:%x:%x:%x, RSSI = %d, age = %d ms, channel = %d",
                   "iwss_bss_close_record", i, ap.bssid[0], ap.bssid[1], ap.bssid[2], ap.bssid[3], ap.bssid[4],
                   ap.bssid[5], s.rssi, s.age, ap.channel);
    }

    meas_done_mutex.lock();
    pthread_cond_signal(&meas_done_cond);
    store_active_record(nullptr);
    meas_done_mutex.unlock();

    log_warning(kTagNorwix, "Closing Record\n");
}

} // extern "C"

// ---- Passive scan request ------------------------------------------------------

namespace {

// Held from the start of a scan step until its record is complete, so the
// steps of different threads run one after the other and only one record is
// active at a time.
constinit Mutex scan_req_mutex;

// One scan into a new record; waits until the scanner has closed it. A
// failed scan hands back its record (usually without APs), no longer the
// active one: the caller may free it at once.
wlan_meas *iwss_proc_iwmm_req_passive_scan_nl(int cached, int max_meas_age_sec)
    EXCLUDES(scan_req_mutex, meas_done_mutex)
{
    scan_req_mutex.lock();
    max_meas_age_sec_x = max_meas_age_sec;
    const int alloc_line = __LINE__ + 1;
    wlan_meas *record = create_active_record(kSourceFile, alloc_line);
    if (record == nullptr) {
        log_error(kTagNorwix, "PASSIVE SCAN::: %s, error allocating memory at line %d\n",
                  "iwss_proc_iwmm_req_passive_scan_nl", alloc_line);
        scan_req_mutex.unlock();
        return nullptr;
    }
    const int scanned = WipsScanUsingNL(record, cached);
    meas_done_mutex.lock();
    if (scanned >= 0) {
        // The close may come from another thread: test under the mutex.
        while (ptr_to_xchk != nullptr)
            meas_done_mutex.wait(meas_done_cond);
    } else if (ptr_to_xchk == record) {
        // Handed to the caller, who may free it: the exported pointer must
        // not name it then.
        store_active_record(nullptr);
    }
    meas_done_mutex.unlock();
    scan_req_mutex.unlock();
    return record;
}

constexpr int kScanFailedCached = 2;
constexpr int kScanFailedLive = 3;

} // namespace

extern "C" {

NORWIX_API wlan_meas *iwss_proc_iwmm_req_passive_scan_with_live_meas(int cached, unsigned int max_cache_age_sec,
                                                                     int max_meas_age_sec)
{
    wlan_meas *record = iwss_proc_iwmm_req_passive_scan_nl(cached, max_meas_age_sec);
    if (record == nullptr) {
        log_error(kTagNorwix, "Scan failed: %d\n", cached != 0 ? kScanFailedCached : kScanFailedLive);
        return nullptr;
    }
    if (cached == 0)
        return record;

    // A cached result is fresh when its youngest AP is younger than the limit.
    bool have_age = false;
    uint64_t lowest_us = 0;
    for (unsigned i = 0; i < record->hdr.num_aps; i++) {
        const int32_t age = record->sample[i].age;
        if (age == -1)
            continue;
        if (age < 0) {
            log_error(kTagNorwix, "Cached scan result, AP has invalid age (%d)\n", age);
            continue;
        }
        const uint64_t age_us = static_cast<uint64_t>(age) * 1000u;
        log_detail(kTagNorwix, "Cached scan result, age (%llu)\n", static_cast<unsigned long long>(age_us));
        if (!have_age) {
            lowest_us = age_us;
            have_age = true;
        } else if (age_us < lowest_us) {
            lowest_us = age_us;
            log_detail(kTagNorwix, "Cached scan result, reset lowest age (%llu)\n",
                       static_cast<unsigned long long>(lowest_us));
        }
    }
    if (!have_age) {
        log_warning(kTagNorwix, "Cached scan result doesn't have valid timestamp\n");
    } else {
        const uint64_t limit_us = static_cast<uint64_t>(max_cache_age_sec) * 1000000u;
        if (limit_us > lowest_us) {
            log_report(kTagNorwix, "Cached scan result is still fresh (%llu)\n",
                       static_cast<unsigned long long>(lowest_us));
            return record;
        }
        log_report(kTagNorwix, "Cached scan result is stale (%llu)\n", static_cast<unsigned long long>(lowest_us));
    }

    korvi_free(record, kSourceFile, __LINE__);
    log_warning(kTagNorwix, "Scan again\n");
    record = iwss_proc_iwmm_req_passive_scan_nl(0, max_meas_age_sec);
    if (record == nullptr) {
        log_error(kTagNorwix, "Scan failed: %d\n", kScanFailedLive);
        return nullptr;
    }
    return record;
}

// ---- Release ---------------------------------------------------------------------

NORWIX_API void iwss_free_meas_result(void *record)
{
    // Both record kinds are single blocks from korvi_malloc.
    korvi_free(record, kSourceFile, __LINE__);
}

} // extern "C"

// ---- Service start and stop -------------------------------------------------------

extern "C" {

// The switches are read at each call: start and stop follow the configuration
// of that moment.
NORWIX_API int korvi_iwss_wlan_init(void)
{
    if (korvi_conf.wlan_enable_1 == 0 && korvi_conf.wlan_enable_2 == 0)
        return 0;
    const int r = WipsOpen();
    if (r == 0)
        return 0;
    log_error(kTagNorwix, "WipsOpen returned: %d\n", r);
    return -1;
}

NORWIX_API int korvi_iwss_wlan_close(void)
{
    if (korvi_conf.wlan_enable_1 == 0 && korvi_conf.wlan_enable_2 == 0)
        return 0;
    const int r = WipsClose();
    if (r == 0)
        return 0;
    log_error(kTagNorwix, "WipsClose returned: %d\n", r);
    return -1;
}

} // extern "C"
