// Test oracle: a Peltonic frame built byte by byte (0x5A, 0x00, type, length, payload,
// 0x00), independent of the framing code under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> peltFrame(uint16_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(payload.size() + 7, 0x00);
    f[0] = 0x5A;
    f[2] = uint8_t(type >> 8);
    f[3] = uint8_t(type);
    f[4] = uint8_t(payload.size() >> 8);
    f[5] = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 6);
    return f;
}

} // namespace testsupport
