// What the stand-ins read, set from the tool's options before the library's
// first use: the host configuration and the property wifi.interface.
#pragma once

#include <string>

#include "args.h"

namespace norwix_tool {

// The options' host configuration (log level, measurements per AP, the
// private scan) on top of what KORVI_CONF_FILE holds; false with the reason
// when that file cannot be read.
bool apply_host_settings(const Options &o, std::string *err);
// wifi.interface=name on top of the properties of ANDROID_PROPERTY_FILE.
bool set_interface_property(const std::string &name, std::string *err);

} // namespace norwix_tool
