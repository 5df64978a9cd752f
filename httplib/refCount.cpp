/*
 * Counts under m_refLock, so a single releasing thread sees 0.
 */
#include "httplib/refCount.h"

void refCountBaseMT::addRef() {
    scopedLock l(m_refLock);
    ++m_refCount;
}

int refCountBaseMT::release() {
    scopedLock l(m_refLock);
    return --m_refCount;
}
