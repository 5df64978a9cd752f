// The text of the runtime error a call raises, or "<nothing thrown>", so that tests
// compare error texts byte for byte.
#pragma once

#include <stdexcept>
#include <string>

namespace testsupport {

template <typename F>
std::string thrownText(F f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace testsupport
