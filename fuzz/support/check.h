// The targets' one assertion: a broken property is named on standard error and the
// run aborts, so libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

inline void check(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "%s\n", what);
    abort();
}

} // namespace fuzzsupport
