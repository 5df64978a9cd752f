/*
 * Compares a user agent whole with fixed strings; the uncounted test builds on the puller test, so
 * a puller is uncounted too.
 */
#include "streams/listenerAgents.h"

namespace {

const char* const metadataPullers[] = {"peltonic metadata puller", "marlowind metadata puller"};
const char directoryTester[] = "marlowind directory tester";

} // namespace

bool isMetadataPuller(const utf8& userAgent) {
    for (const char* agent : metadataPullers)
        if (userAgent == agent) return true;
    return false;
}

bool isUncountedAgent(const utf8& userAgent) { return isMetadataPuller(userAgent) || userAgent == directoryTester; }
