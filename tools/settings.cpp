#include "settings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "korvi_os_api.h"

namespace norwix_tool {

namespace {

// The content of the file an environment variable names ("" when it names
// none), ending with a newline so that lines can follow; false when the
// file cannot be read: the settings must not silently lose it.
bool read_named_file(const char *variable, std::string *text, std::string *err)
{
    text->clear();
    const char *path = std::getenv(variable);
    if (path == nullptr || *path == '\0')
        return true;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (in)
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        *err = std::string("cannot read ") + variable + " " + path + ": " +
               std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    if (!text->empty() && text->back() != '\n')
        *text += '\n';
    return true;
}

// A file that lives as long as the process and needs no clean-up, named by
// its /proc path.
std::optional<std::string> memory_file(const char *name, const std::string &content)
{
    const int fd = static_cast<int>(memfd_create(name, MFD_CLOEXEC));
    if (fd < 0)
        return std::nullopt;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

// The property stand-in reads ANDROID_PROPERTY_FILE at every lookup, so a
// file of the existing properties plus ours, named before the driver channel
// opens, is enough; a later line wins over an earlier one.
bool set_interface_property(const std::string &name, std::string *err)
{
    std::string content;
    if (!read_named_file("ANDROID_PROPERTY_FILE", &content, err))
        return false;
    content += "wifi.interface=" + name + "\n";
    const auto path = memory_file("norwix-properties", content);
    if (!path) {
        *err = std::string("cannot make the property file: ") + std::strerror(errno);
        return false;
    }
    setenv("ANDROID_PROPERTY_FILE", path->c_str(), 1);
    return true;
}

// The host configuration is the record korvi_conf, which the library reads
// anew at every use: the options go into it, on top of what the stand-in
// loaded from KORVI_CONF_FILE. A file that was named but cannot be read
// stops the tool, so that its settings are never silently left out.
bool apply_host_settings(const Options &o, std::string *err)
{
    if (!o.log_level && !o.max_meas_per_ap && !o.use_private_scan)
        return true;
    if (const char *path = std::getenv("KORVI_CONF_FILE"); path != nullptr && *path != '\0') {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *err = std::string("cannot read KORVI_CONF_FILE ") + path + ": " + std::strerror(errno);
            return false;
        }
        close(fd);
    }
    if (o.log_level)
        korvi_conf.log_level = static_cast<int32_t>(*o.log_level);
    if (o.max_meas_per_ap)
        korvi_conf.max_meas_per_ap = static_cast<int32_t>(*o.max_meas_per_ap);
    if (o.use_private_scan)
        korvi_conf.use_private_scan = static_cast<int32_t>(*o.use_private_scan);
    return true;
}

} // namespace norwix_tool
