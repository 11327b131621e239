// SPDX-License-Identifier: GPL-2.0
/*
 * norwix_drv: the test bed's stand-in for the private interface of the Wi-Fi
 * driver that libnorwix talks to over wireless extensions. It has no radio:
 * it registers one net_device, "norwix0", whose wireless-extensions handlers
 * serve
 *
 *   SET_INNAV   (SIOCIWFIRSTPRIV + 17)  checks the 70-byte ranging request,
 *               keeps it and, event_delay_ms later, sends the measurement-end
 *               IWEVCUSTOM text that meas_event selects;
 *   GET_MEASURE (SIOCIWFIRSTPRIV + 19)  writes the ranging response built
 *               from the kept request (values at nwx_write_response());
 *   SIOCSIWPRIV  only the 41-byte combined-scan command "CSCAN S...", byte
 *               for byte (anything else: EINVAL); starts a scan;
 *   SIOCSIWSCAN  starts a scan;
 *   SIOCGIWSCAN  the scan data: three fixed BSSs (EAGAIN while a scan runs,
 *               E2BIG for a buffer too short);
 *
 * and ends every scan scan_ms after its start with the SIOCGIWSCAN event,
 * as cfg80211 does. A second scan request while one runs gets EBUSY.
 * The private handlers and SIOCSIWPRIV read the iw_point in the native
 * layout: callers are 64-bit processes on a 64-bit kernel.
 *
 * With vendor_priv the private ioctls are declared as vendor drivers
 * declare theirs, in a private_args table that SIOCGIWPRIV lists:
 * GET_MEASURE gets up to 2047 ints, so wext-core allocates the buffer,
 * the handler fills it and sets the length in ints, and wext-core copies
 * that many ints back; SET_INNAV declares no "get" arguments, so wext-core
 * hands it the caller's iw_point as before. Such a driver echoes the tag
 * as it was given (no marker bits).
 *
 * A second net_device, "norwix1", has no handlers: it stands for the other
 * interface of a phone's chip (p2p0), whose events a channel on norwix0
 * must pass over.
 *
 * Knobs, writable at run time in /sys/module/norwix_drv/parameters/:
 *   meas_event      success | failed | invalid_mode | none (no event at all)
 *   event_delay_ms  delay of the measurement-end event (default 20)
 *   scan_ms         duration of a scan (default 100)
 *   short_meas      0 | 1: fewer measurements than asked, as a real driver
 *                   gives them (rules at nwx_meas_count())
 *   chatter_ms      0, or the period of the driver's own traffic: a custom
 *                   "RSSI-REPORT" text on norwix0, and on norwix1 a scan
 *                   end and the measurement-success text
 *   vendor_priv     0 | 1: the private ioctls declared in private_args
 *   unmeasured      0 | 1: no AP gets a measurement; all are left out
 * and, read-only there:
 *   last_request    the last accepted SET_INNAV request, 140 hex digits
 *   stats           counters of the requests served and refused
 */
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>
#include <linux/wireless.h>
#include <net/iw_handler.h>

#define NWX_SET_INNAV (SIOCIWFIRSTPRIV + 17)
#define NWX_GET_MEASURE (SIOCIWFIRSTPRIV + 19)
#define NWX_MAX_BSSIDS 8

/* The driver formats: little-endian and packed. */
struct nwx_req_ap {
	u8 bssid[ETH_ALEN];
	__le16 channel;
} __packed;

struct nwx_req {
	u8 num_bssids;
	u8 meas_per_ap;
	__le16 one;
	__le16 tag;
	struct nwx_req_ap ap[NWX_MAX_BSSIDS];
} __packed;

struct nwx_rsp_hdr {
	__le16 num_bssids;
	u8 reserved[10];
	__le64 tag;
} __packed;

struct nwx_rsp_ap {
	u8 bssid[ETH_ALEN];
	u8 num_meas;
	u8 channel;
} __packed;

struct nwx_rsp_meas {
	__le64 rssi;
	__le16 rtt;
	__le16 snr;
	__le64 time_lo;
	__le64 time_hi;
} __packed;

static_assert(sizeof(struct nwx_req) == 70);
static_assert(sizeof(struct nwx_rsp_hdr) == 20);
static_assert(sizeof(struct nwx_rsp_ap) == 8);
static_assert(sizeof(struct nwx_rsp_meas) == 28);

static const u8 nwx_cscan_command[41] = {
	'C', 'S', 'C', 'A', 'N', ' ', 'S', 0x01, 0x00, 0x00, 'S', 0x00,
	'O', 2, 'C', 11, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0,
	9, 0, 10, 0, 11, 0, 'P', 0x82, 0x82,
};

/* ---- knobs ---- */

enum nwx_event { NWX_EV_SUCCESS, NWX_EV_FAILED, NWX_EV_INVALID_MODE, NWX_EV_NONE };

static const char *const nwx_event_names[] = {
	[NWX_EV_SUCCESS] = "success",
	[NWX_EV_FAILED] = "failed",
	[NWX_EV_INVALID_MODE] = "invalid_mode",
	[NWX_EV_NONE] = "none",
};

static const char *const nwx_event_texts[] = {
	[NWX_EV_SUCCESS] = "TAVO: OEM-DATA-REQ-SUCCESS",
	[NWX_EV_FAILED] = "TAVO: OEM-DATA-REQ-FAILED",
	[NWX_EV_INVALID_MODE] = "TAVO: OEM-DATA-REQ-INVALID-MODE",
	[NWX_EV_NONE] = NULL,
};

static int meas_event = NWX_EV_SUCCESS;
static unsigned int event_delay_ms = 20;
static unsigned int scan_ms = 100;
static bool short_meas;
static bool keep_length;
static unsigned int chatter_ms;
static bool vendor_priv;
static bool unmeasured;
static unsigned int innav_wait_ms;
static bool other_tag;

static int nwx_event_set(const char *val, const struct kernel_param *kp)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(nwx_event_names); i++) {
		if (sysfs_streq(val, nwx_event_names[i])) {
			WRITE_ONCE(meas_event, i);
			return 0;
		}
	}
	return -EINVAL;
}

static int nwx_event_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%s\n", nwx_event_names[READ_ONCE(meas_event)]);
}

static const struct kernel_param_ops nwx_event_ops = {
	.set = nwx_event_set,
	.get = nwx_event_get,
};
module_param_cb(meas_event, &nwx_event_ops, NULL, 0644);
MODULE_PARM_DESC(meas_event, "measurement-end event: success, failed, invalid_mode or none");
module_param(event_delay_ms, uint, 0644);
MODULE_PARM_DESC(event_delay_ms, "ms from SET_INNAV to the measurement-end event");
module_param(scan_ms, uint, 0644);
MODULE_PARM_DESC(scan_ms, "ms from a scan request to the scan-complete event");
module_param(short_meas, bool, 0644);
MODULE_PARM_DESC(short_meas, "fewer measurements than asked for some APs, none for the last");
module_param(keep_length, bool, 0644);
MODULE_PARM_DESC(keep_length, "GET_MEASURE leaves u.data.length as the caller gave it");
module_param(unmeasured, bool, 0644);
MODULE_PARM_DESC(unmeasured, "no AP gets a measurement: the response lists none");
module_param(innav_wait_ms, uint, 0644);
MODULE_PARM_DESC(innav_wait_ms, "ms SET_INNAV waits, interruptibly, after it has started the measurement");
module_param(other_tag, bool, 0644);
MODULE_PARM_DESC(other_tag, "the response carries another tag (the request's + 1), as a previous one does");

/* ---- state, under nwx_lock ---- */

static DEFINE_MUTEX(nwx_lock);
static struct net_device *nwx_dev;
static struct net_device *nwx_dev2; /* norwix1 */
static bool nwx_measuring;
static bool nwx_stopping;
static struct nwx_req nwx_request; /* the last accepted ranging request */
static bool nwx_request_short;     /* short_meas when it was accepted */
static bool nwx_have_request;
static bool nwx_scanning;
static bool nwx_have_scan;
static struct {
	unsigned int set_innav, set_innav_refused, set_innav_interrupted, events, get_measure;
	unsigned int cscan, cscan_refused, siwscan, scan_busy, giwscan, giwscan_eagain, giwscan_e2big;
	unsigned int siwscan_len, siwscan_flags, cscan_flags;
	unsigned int chatter, get_measure_busy;
} nwx_stats;

static void nwx_meas_end(struct work_struct *work);
static void nwx_scan_end(struct work_struct *work);
static void nwx_chatter(struct work_struct *work);
static DECLARE_DELAYED_WORK(nwx_meas_work, nwx_meas_end);
static DECLARE_DELAYED_WORK(nwx_scan_work, nwx_scan_end);
static DECLARE_DELAYED_WORK(nwx_chatter_work, nwx_chatter);

/* Writing a period starts (or stops, with 0) the driver's own traffic. */
static int nwx_chatter_set(const char *val, const struct kernel_param *kp)
{
	unsigned int ms;
	int err = kstrtouint(val, 0, &ms);

	if (err)
		return err;
	mutex_lock(&nwx_lock);
	WRITE_ONCE(chatter_ms, ms);
	if (!nwx_stopping && nwx_dev && ms)
		mod_delayed_work(system_wq, &nwx_chatter_work, msecs_to_jiffies(ms));
	mutex_unlock(&nwx_lock);
	return 0;
}

static const struct kernel_param_ops nwx_chatter_ops = {
	.set = nwx_chatter_set,
	.get = param_get_uint,
};
module_param_cb(chatter_ms, &nwx_chatter_ops, &chatter_ms, 0644);
MODULE_PARM_DESC(chatter_ms, "period of the driver's own events (0: none)");

static int nwx_last_request_get(char *buf, const struct kernel_param *kp)
{
	const u8 *p = (const u8 *)&nwx_request;
	int i, n = 0;

	/* %*ph stops at 64 bytes: one byte at a time. */
	mutex_lock(&nwx_lock);
	for (i = 0; nwx_have_request && i < sizeof(nwx_request); i++)
		n += sysfs_emit_at(buf, n, "%02x", p[i]);
	n += sysfs_emit_at(buf, n, "\n");
	mutex_unlock(&nwx_lock);
	return n;
}

static const struct kernel_param_ops nwx_last_request_ops = { .get = nwx_last_request_get };
module_param_cb(last_request, &nwx_last_request_ops, NULL, 0444);
MODULE_PARM_DESC(last_request, "the last accepted SET_INNAV request in hex");

static int nwx_stats_get(char *buf, const struct kernel_param *kp)
{
	int n;

	mutex_lock(&nwx_lock);
	n = sysfs_emit(buf,
		       "set_innav=%u set_innav_refused=%u set_innav_interrupted=%u events=%u get_measure=%u cscan=%u cscan_refused=%u cscan_flags=%u siwscan=%u siwscan_len=%u siwscan_flags=%u scan_busy=%u giwscan=%u giwscan_eagain=%u giwscan_e2big=%u chatter=%u get_measure_busy=%u\n",
		       nwx_stats.set_innav, nwx_stats.set_innav_refused, nwx_stats.set_innav_interrupted,
		       nwx_stats.events,
		       nwx_stats.get_measure, nwx_stats.cscan, nwx_stats.cscan_refused,
		       nwx_stats.cscan_flags, nwx_stats.siwscan, nwx_stats.siwscan_len,
		       nwx_stats.siwscan_flags, nwx_stats.scan_busy, nwx_stats.giwscan,
		       nwx_stats.giwscan_eagain, nwx_stats.giwscan_e2big, nwx_stats.chatter,
		       nwx_stats.get_measure_busy);
	mutex_unlock(&nwx_lock);
	return n;
}

static const struct kernel_param_ops nwx_stats_ops = { .get = nwx_stats_get };
module_param_cb(stats, &nwx_stats_ops, NULL, 0444);
MODULE_PARM_DESC(stats, "counters of the requests served and refused");

/* ---- ranging ---- */

/* Only what the library sends is a request: at most 8 APs, the word at
 * offset 2 set to 1, at least one measurement per AP asked for, and unused
 * entries zero. */
static bool nwx_request_valid(const struct nwx_req *req)
{
	int i;

	if (req->num_bssids > NWX_MAX_BSSIDS || le16_to_cpu(req->one) != 1 || req->meas_per_ap == 0)
		return false;
	for (i = req->num_bssids; i < NWX_MAX_BSSIDS; i++)
		if (memchr_inv(&req->ap[i], 0, sizeof(req->ap[i])))
			return false;
	return true;
}

static int nwx_set_innav(struct net_device *dev, struct iw_request_info *info,
			 union iwreq_data *wrqu, char *extra)
{
	struct nwx_req req;

	if (wrqu->data.length != sizeof(req) || !wrqu->data.pointer)
		goto refuse;
	if (copy_from_user(&req, wrqu->data.pointer, sizeof(req)))
		return -EFAULT;
	if (!nwx_request_valid(&req))
		goto refuse;

	mutex_lock(&nwx_lock);
	if (nwx_stopping) {
		mutex_unlock(&nwx_lock);
		return -ENODEV;
	}
	nwx_request = req;
	nwx_request_short = READ_ONCE(short_meas);
	nwx_have_request = true;
	nwx_measuring = true;
	nwx_stats.set_innav++;
	/* A new request replaces one still being measured. */
	mod_delayed_work(system_wq, &nwx_meas_work, msecs_to_jiffies(READ_ONCE(event_delay_ms)));
	mutex_unlock(&nwx_lock);
	/* As a driver that waits for its firmware's answer: a signal ends the
	 * wait, and the caller sees EINTR (without SA_RESTART) although the
	 * measurement has started and ends with its event. */
	if (READ_ONCE(innav_wait_ms) && msleep_interruptible(READ_ONCE(innav_wait_ms))) {
		mutex_lock(&nwx_lock);
		nwx_stats.set_innav_interrupted++;
		mutex_unlock(&nwx_lock);
		return -ERESTARTSYS;
	}
	return 0;

refuse:
	mutex_lock(&nwx_lock);
	nwx_stats.set_innav_refused++;
	mutex_unlock(&nwx_lock);
	return -EINVAL;
}

static void nwx_meas_end(struct work_struct *work)
{
	const char *text = nwx_event_texts[READ_ONCE(meas_event)];
	union iwreq_data wrqu;

	mutex_lock(&nwx_lock);
	nwx_measuring = false;
	mutex_unlock(&nwx_lock);
	if (!text)
		return;
	mutex_lock(&nwx_lock);
	if (nwx_stopping) {
		mutex_unlock(&nwx_lock);
		return;
	}
	nwx_stats.events++;
	mutex_unlock(&nwx_lock);

	memset(&wrqu, 0, sizeof(wrqu));
	wrqu.data.length = strlen(text);
	wireless_send_event(nwx_dev, IWEVCUSTOM, &wrqu, text);
}

/*
 * Measurements of AP i of a request of n APs asking m each. Without
 * short_meas, m for all. With it, as a real driver's: AP i with i % 3 == 1
 * gets half of m (at least 1), and the last AP of a request of two or more
 * gets none, which leaves it out of the response.
 */
static int nwx_meas_count(const struct nwx_req *req, bool shortened, int i)
{
	const int m = req->meas_per_ap;

	if (READ_ONCE(unmeasured))
		return 0;
	if (!shortened)
		return m;
	if (req->num_bssids >= 2 && i == req->num_bssids - 1)
		return 0;
	return i % 3 == 1 ? max(1, m / 2) : m;
}

static int nwx_response_aps(const struct nwx_req *req, bool shortened)
{
	if (READ_ONCE(unmeasured))
		return 0;
	return shortened && req->num_bssids >= 2 ? req->num_bssids - 1 : req->num_bssids;
}

static size_t nwx_response_size(const struct nwx_req *req, bool shortened)
{
	size_t size = sizeof(struct nwx_rsp_hdr);
	int i;

	for (i = 0; i < nwx_response_aps(req, shortened); i++)
		size += sizeof(struct nwx_rsp_ap) +
			nwx_meas_count(req, shortened, i) * sizeof(struct nwx_rsp_meas);
	return size;
}

/*
 * The response to req: for AP i (from 0) of the request that has
 * measurements, with its BSSID and the low 8 bits of its channel,
 * nwx_meas_count() measurements j (from 0) of
 *   rssi   low 16 bits 60 - 4i - j (signed: -40 - 4i - j dBm after the
 *          offset of 100); bits 16 to 31 i << 8 | j and bits 48 to 63
 *          0xA5A5, which a reader of the low 16 bits must not see
 *   rtt    895 + 10i + j (AP 3 has 925 and 926, either side of the halving)
 *   snr    30 + i
 *   timeLo tag * 1000000 + 1000i + 10j,  timeHi i
 * and a header with numBSSIDs the APs that follow, byte 2 measPerAP, and
 * the tag in the low 16 bits of rtsctsTag (with other_tag the request's
 * + 1), 0x4E57 in bits 32 to 47.
 */
static void nwx_write_response(const struct nwx_req *req, bool shortened, bool plain_tag, u8 *out)
{
	const u16 tag = le16_to_cpu(req->tag);
	const u16 carried = READ_ONCE(other_tag) ? (u16)(tag + 1) : tag;
	const int aps = nwx_response_aps(req, shortened);
	struct nwx_rsp_hdr hdr = {};
	size_t off = 0;
	int i, j;

	hdr.num_bssids = cpu_to_le16(aps);
	hdr.reserved[0] = req->meas_per_ap;
	hdr.tag = cpu_to_le64(plain_tag ? carried : 0x4E5700000000ULL | carried);
	memcpy(out, &hdr, sizeof(hdr));
	off += sizeof(hdr);

	for (i = 0; i < aps; i++) {
		const int count = nwx_meas_count(req, shortened, i);
		struct nwx_rsp_ap ap = {};

		memcpy(ap.bssid, req->ap[i].bssid, ETH_ALEN);
		ap.num_meas = count;
		ap.channel = (u8)le16_to_cpu(req->ap[i].channel);
		memcpy(out + off, &ap, sizeof(ap));
		off += sizeof(ap);

		for (j = 0; j < count; j++) {
			struct nwx_rsp_meas m = {};
			const u16 rssi = (u16)(s16)(60 - 4 * i - j);

			m.rssi = cpu_to_le64(0xA5A5000000000000ULL | (u64)(i << 8 | j) << 16 | rssi);
			m.rtt = cpu_to_le16(895 + 10 * i + j);
			m.snr = cpu_to_le16(30 + i);
			m.time_lo = cpu_to_le64((u64)tag * 1000000 + 1000 * i + 10 * j);
			m.time_hi = cpu_to_le64(i);
			memcpy(out + off, &m, sizeof(m));
			off += sizeof(m);
		}
	}
}

/* The kept request and its response size, or the error of a GET_MEASURE
 * that has nothing to give yet. */
static int nwx_measured(struct nwx_req *req, bool *shortened, size_t *size)
{
	int err;

	mutex_lock(&nwx_lock);
	nwx_stats.get_measure++;
	*req = nwx_request;
	*shortened = nwx_request_short;
	err = nwx_have_request ? 0 : -ENODATA;
	/* No results while the measurement runs: it has not ended yet. */
	if (!err && nwx_measuring) {
		nwx_stats.get_measure_busy++;
		err = -EBUSY;
	}
	mutex_unlock(&nwx_lock);
	if (!err)
		*size = nwx_response_size(req, *shortened);
	return err;
}

/* Without a private_args entry wext-core passes the caller's iw_point: the
 * handler copies the response out itself and gives its length in bytes. */
static int nwx_get_measure(struct net_device *dev, struct iw_request_info *info,
			   union iwreq_data *wrqu, char *extra)
{
	struct nwx_req req;
	bool shortened;
	size_t size;
	u8 *rsp;
	int err = nwx_measured(&req, &shortened, &size);

	if (err)
		return err;
	if (!wrqu->data.pointer)
		return -EFAULT;
	if (size > wrqu->data.length)
		return -E2BIG;
	rsp = kvzalloc(size, GFP_KERNEL);
	if (!rsp)
		return -ENOMEM;
	nwx_write_response(&req, shortened, false, rsp);
	err = copy_to_user(wrqu->data.pointer, rsp, size) ? -EFAULT : 0;
	kvfree(rsp);
	if (err)
		return err;
	/* Odd private numbers are "get" requests: the length goes back to the
	 * caller, unless the driver, as some do, leaves it as given. */
	if (!READ_ONCE(keep_length))
		wrqu->data.length = size;
	return 0;
}

/* GET_MEASURE as declared in nwx_vendor_args: extra is wext-core's zeroed
 * buffer of NWX_VENDOR_MEASURE_INTS ints, and the length set here counts
 * ints, which wext-core copies back (at most that many). Responses are
 * whole ints: 20, 8 and 28 bytes are. */
#define NWX_VENDOR_MEASURE_INTS IW_PRIV_SIZE_MASK /* 2047 ints, 8188 bytes */

static int nwx_get_measure_vendor(struct net_device *dev, struct iw_request_info *info,
				  union iwreq_data *wrqu, char *extra)
{
	struct nwx_req req;
	bool shortened;
	size_t size;
	int err = nwx_measured(&req, &shortened, &size);

	if (err)
		return err;
	if (size > NWX_VENDOR_MEASURE_INTS * sizeof(u32))
		return -E2BIG;
	nwx_write_response(&req, shortened, true, (u8 *)extra);
	if (!READ_ONCE(keep_length))
		wrqu->data.length = size / sizeof(u32);
	return 0;
}

/* ---- scanning ---- */

static int nwx_start_scan(void)
{
	int err = 0;

	mutex_lock(&nwx_lock);
	if (nwx_stopping) {
		err = -ENODEV;
	} else if (nwx_scanning) {
		nwx_stats.scan_busy++;
		err = -EBUSY;
	} else {
		nwx_scanning = true;
		schedule_delayed_work(&nwx_scan_work, msecs_to_jiffies(READ_ONCE(scan_ms)));
	}
	mutex_unlock(&nwx_lock);
	return err;
}

static void nwx_scan_end(struct work_struct *work)
{
	union iwreq_data wrqu;

	mutex_lock(&nwx_lock);
	nwx_scanning = false;
	nwx_have_scan = true;
	if (nwx_stopping) {
		mutex_unlock(&nwx_lock);
		return;
	}
	mutex_unlock(&nwx_lock);

	memset(&wrqu, 0, sizeof(wrqu));
	wireless_send_event(nwx_dev, SIOCGIWSCAN, &wrqu, NULL);
}

static int nwx_siwscan(struct net_device *dev, struct iw_request_info *info,
		       union iwreq_data *wrqu, char *extra)
{
	mutex_lock(&nwx_lock);
	nwx_stats.siwscan++;
	nwx_stats.siwscan_len = wrqu->data.length;
	nwx_stats.siwscan_flags = wrqu->data.flags;
	mutex_unlock(&nwx_lock);
	return nwx_start_scan();
}

/* wext-core passes SIOCSIWPRIV on without copying its data (header type
 * NULL): the handler gets the caller's iw_point and copies the command. */
static int nwx_siwpriv(struct net_device *dev, struct iw_request_info *info,
		       union iwreq_data *wrqu, char *extra)
{
	u8 cmd[sizeof(nwx_cscan_command)];
	bool ok = wrqu->data.length == sizeof(cmd) && wrqu->data.pointer;

	if (ok && copy_from_user(cmd, wrqu->data.pointer, sizeof(cmd)))
		return -EFAULT;
	ok = ok && memcmp(cmd, nwx_cscan_command, sizeof(cmd)) == 0;

	mutex_lock(&nwx_lock);
	if (ok) {
		nwx_stats.cscan++;
		nwx_stats.cscan_flags = wrqu->data.flags;
	} else {
		nwx_stats.cscan_refused++;
	}
	mutex_unlock(&nwx_lock);
	return ok ? nwx_start_scan() : -EINVAL;
}

struct nwx_bss {
	u8 bssid[ETH_ALEN];
	const char *ssid;
	u32 freq_mhz;
	s8 level_dbm;
};

static const struct nwx_bss nwx_bsses[] = {
	{ { 0x02, 0x4e, 0x57, 0x00, 0x00, 0x01 }, "norwix-drv-1", 2412, -41 },
	{ { 0x02, 0x4e, 0x57, 0x00, 0x00, 0x06 }, "norwix-drv-6", 2437, -56 },
	{ { 0x02, 0x4e, 0x57, 0x00, 0x00, 0x0b }, "norwix-drv-11", 2462, -71 },
};

static char *nwx_add_bss(struct iw_request_info *info, char *pos, char *end,
			 const struct nwx_bss *b)
{
	struct iw_event iwe;

	memset(&iwe, 0, sizeof(iwe));
	iwe.cmd = SIOCGIWAP;
	iwe.u.ap_addr.sa_family = ARPHRD_ETHER;
	memcpy(iwe.u.ap_addr.sa_data, b->bssid, ETH_ALEN);
	pos = iwe_stream_add_event_check(info, pos, end, &iwe, IW_EV_ADDR_LEN);
	if (IS_ERR(pos))
		return pos;

	memset(&iwe, 0, sizeof(iwe));
	iwe.cmd = SIOCGIWESSID;
	iwe.u.data.length = strlen(b->ssid);
	iwe.u.data.flags = 1;
	pos = iwe_stream_add_point_check(info, pos, end, &iwe, (char *)b->ssid);
	if (IS_ERR(pos))
		return pos;

	memset(&iwe, 0, sizeof(iwe));
	iwe.cmd = SIOCGIWFREQ;
	iwe.u.freq.m = b->freq_mhz;
	iwe.u.freq.e = 6;
	pos = iwe_stream_add_event_check(info, pos, end, &iwe, IW_EV_FREQ_LEN);
	if (IS_ERR(pos))
		return pos;

	memset(&iwe, 0, sizeof(iwe));
	iwe.cmd = IWEVQUAL;
	iwe.u.qual.level = (u8)b->level_dbm;
	iwe.u.qual.updated = IW_QUAL_LEVEL_UPDATED | IW_QUAL_DBM | IW_QUAL_QUAL_INVALID |
			     IW_QUAL_NOISE_INVALID;
	return iwe_stream_add_event_check(info, pos, end, &iwe, IW_EV_QUAL_LEN);
}

/* extra is wext-core's buffer of at least the caller's length, which it
 * copies back up to the length set here. */
static int nwx_giwscan(struct net_device *dev, struct iw_request_info *info,
		       union iwreq_data *wrqu, char *extra)
{
	char *pos = extra, *end = extra + wrqu->data.length;
	bool scanning, have_scan;
	int i;

	mutex_lock(&nwx_lock);
	nwx_stats.giwscan++;
	scanning = nwx_scanning;
	have_scan = nwx_have_scan;
	if (scanning)
		nwx_stats.giwscan_eagain++;
	mutex_unlock(&nwx_lock);
	if (scanning)
		return -EAGAIN;

	if (have_scan) {
		for (i = 0; i < ARRAY_SIZE(nwx_bsses); i++) {
			pos = nwx_add_bss(info, pos, end, &nwx_bsses[i]);
			if (IS_ERR(pos)) {
				mutex_lock(&nwx_lock);
				nwx_stats.giwscan_e2big++;
				mutex_unlock(&nwx_lock);
				return PTR_ERR(pos);
			}
		}
	}
	wrqu->data.length = pos - extra;
	wrqu->data.flags = 0;
	return 0;
}

static int nwx_giwname(struct net_device *dev, struct iw_request_info *info,
		       union iwreq_data *wrqu, char *extra)
{
	strscpy(wrqu->name, "IEEE 802.11", IFNAMSIZ);
	return 0;
}

/* ---- the driver's own traffic ---- */

static void nwx_send_text(struct net_device *dev, const char *text)
{
	union iwreq_data wrqu;

	memset(&wrqu, 0, sizeof(wrqu));
	wrqu.data.length = strlen(text);
	wireless_send_event(dev, IWEVCUSTOM, &wrqu, text);
}

/* What a chip sends unasked: reports of its own on norwix0, and the other
 * interface's scan ends and measurement texts on norwix1. */
static void nwx_chatter(struct work_struct *work)
{
	const unsigned int ms = READ_ONCE(chatter_ms);
	union iwreq_data wrqu;

	mutex_lock(&nwx_lock);
	if (nwx_stopping || !ms) {
		mutex_unlock(&nwx_lock);
		return;
	}
	nwx_stats.chatter++;
	mutex_unlock(&nwx_lock);

	nwx_send_text(nwx_dev, "RSSI-REPORT rssi=-58");
	memset(&wrqu, 0, sizeof(wrqu));
	wireless_send_event(nwx_dev2, SIOCGIWSCAN, &wrqu, NULL);
	nwx_send_text(nwx_dev2, nwx_event_texts[NWX_EV_SUCCESS]);

	mutex_lock(&nwx_lock);
	if (!nwx_stopping)
		mod_delayed_work(system_wq, &nwx_chatter_work, msecs_to_jiffies(ms));
	mutex_unlock(&nwx_lock);
}

/* ---- the devices ---- */

static const iw_handler nwx_standard[] = {
	IW_HANDLER(SIOCGIWNAME, nwx_giwname),
	IW_HANDLER(SIOCSIWPRIV, nwx_siwpriv),
	IW_HANDLER(SIOCSIWSCAN, nwx_siwscan),
	IW_HANDLER(SIOCGIWSCAN, nwx_giwscan),
};

/* No private_args on purpose: with a descriptor, wext-core would treat the
 * odd-numbered SET_INNAV as a "get" and not copy its request in. Without
 * one, both handlers receive the caller's iw_point and copy themselves. */
static const iw_handler nwx_private[] = {
	[NWX_SET_INNAV - SIOCIWFIRSTPRIV] = nwx_set_innav,
	[NWX_GET_MEASURE - SIOCIWFIRSTPRIV] = nwx_get_measure,
};

static const struct iw_handler_def nwx_handler_def = {
	.standard = nwx_standard,
	.num_standard = ARRAY_SIZE(nwx_standard),
	.private = nwx_private,
	.num_private = ARRAY_SIZE(nwx_private),
};

static const iw_handler nwx_vendor_private[] = {
	[NWX_SET_INNAV - SIOCIWFIRSTPRIV] = nwx_set_innav,
	[NWX_GET_MEASURE - SIOCIWFIRSTPRIV] = nwx_get_measure_vendor,
};

/* SET_INNAV: 70 bytes set, nothing to get, so wext-core calls the handler
 * with the caller's iw_point. GET_MEASURE: ints to get, copied by wext-core. */
static const struct iw_priv_args nwx_vendor_args[] = {
	{ NWX_SET_INNAV, IW_PRIV_TYPE_BYTE | sizeof(struct nwx_req), 0, "set_innav" },
	{ NWX_GET_MEASURE, 0, IW_PRIV_TYPE_INT | NWX_VENDOR_MEASURE_INTS, "get_measure" },
};

static const struct iw_handler_def nwx_vendor_handler_def = {
	.standard = nwx_standard,
	.num_standard = ARRAY_SIZE(nwx_standard),
	.private = nwx_vendor_private,
	.num_private = ARRAY_SIZE(nwx_vendor_private),
	.private_args = nwx_vendor_args,
	.num_private_args = ARRAY_SIZE(nwx_vendor_args),
};

static const struct iw_handler_def *nwx_handlers(bool vendor)
{
	return vendor ? &nwx_vendor_handler_def : &nwx_handler_def;
}

/* wext-core reads dev->wireless_handlers under the RTNL lock. */
static int nwx_vendor_priv_set(const char *val, const struct kernel_param *kp)
{
	bool vendor;
	int err = kstrtobool(val, &vendor);

	if (err)
		return err;
	rtnl_lock();
	WRITE_ONCE(vendor_priv, vendor);
	if (nwx_dev)
		nwx_dev->wireless_handlers = nwx_handlers(vendor);
	rtnl_unlock();
	return 0;
}

static const struct kernel_param_ops nwx_vendor_priv_ops = {
	.set = nwx_vendor_priv_set,
	.get = param_get_bool,
};
module_param_cb(vendor_priv, &nwx_vendor_priv_ops, &vendor_priv, 0644);
MODULE_PARM_DESC(vendor_priv, "declare the private ioctls in private_args, GET_MEASURE in ints");

static netdev_tx_t nwx_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev->stats.tx_dropped++;
	dev_kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops nwx_netdev_ops = {
	.ndo_start_xmit = nwx_start_xmit,
};

static struct net_device *nwx_new_dev(const char *name, u8 last, const struct iw_handler_def *handlers)
{
	u8 addr[ETH_ALEN] = { 0x02, 0x4e, 0x57, 0x00, 0x00, last };
	struct net_device *dev;

	dev = alloc_netdev(0, name, NET_NAME_PREDICTABLE, ether_setup);
	if (!dev)
		return NULL;
	dev->netdev_ops = &nwx_netdev_ops;
	dev->wireless_handlers = handlers;
	eth_hw_addr_set(dev, addr);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return NULL;
	}
	return dev;
}

static const struct iw_handler_def nwx_no_handlers = {};

static int __init nwx_init(void)
{
	nwx_dev = nwx_new_dev("norwix0", 0, nwx_handlers(READ_ONCE(vendor_priv)));
	if (!nwx_dev)
		return -ENOMEM;
	nwx_dev2 = nwx_new_dev("norwix1", 1, &nwx_no_handlers);
	if (!nwx_dev2) {
		unregister_netdev(nwx_dev);
		free_netdev(nwx_dev);
		return -ENOMEM;
	}
	if (READ_ONCE(chatter_ms))
		schedule_delayed_work(&nwx_chatter_work, msecs_to_jiffies(READ_ONCE(chatter_ms)));
	return 0;
}

static void __exit nwx_exit(void)
{
	mutex_lock(&nwx_lock);
	nwx_stopping = true;
	mutex_unlock(&nwx_lock);
	cancel_delayed_work_sync(&nwx_meas_work);
	cancel_delayed_work_sync(&nwx_scan_work);
	cancel_delayed_work_sync(&nwx_chatter_work);
	unregister_netdev(nwx_dev2);
	free_netdev(nwx_dev2);
	unregister_netdev(nwx_dev);
	free_netdev(nwx_dev);
}

module_init(nwx_init);
module_exit(nwx_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("libnorwix test bed: stand-in for the Wi-Fi driver's private interface");
