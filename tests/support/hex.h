// Bytes written as hex digits in the tests' fixtures.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace testing_support {

// Bytes from hex digits; spaces and anything else between the pairs are
// ignored, so a fixture can be written one field or element per line.
inline std::vector<uint8_t> hex(std::string_view text)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        const int d = digit(c);
        if (d < 0)
            continue;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return out;
}

} // namespace testing_support
