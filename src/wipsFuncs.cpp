// Wireless-extensions driver channel: the ioctl and rtnetlink sockets to the
// Wi-Fi driver, the wait for its wireless events, the ranging ioctls and the
// wireless-extensions passive scan.
#include "wipsFuncs.h"
