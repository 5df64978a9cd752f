// The text of the runtime error (or of another standard exception type E) a call
// raises, or "<nothing thrown>", so that tests compare error texts byte for byte.
#pragma once

#include <stdexcept>
#include <string>

namespace testsupport {

template <typename E = std::runtime_error, typename F>
std::string thrownText(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace testsupport
