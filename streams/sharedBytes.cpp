/*
 * Creates the shared empty buffer on first use, which the language does once even when threads
 * race.
 */
#include "streams/sharedBytes.h"

const sharedBytes& emptyBytes() {
    static const sharedBytes empty = std::make_shared<const byteVector>();
    return empty;
}
