// Intrusive, thread-safe reference counting for the shared objects of the HTTP
// library: refCountBaseMT holds the count under its own mutex, refPtr<T> holds one
// reference. Copies of refPtrs to one object may be made and dropped on any threads
// at once; a single refPtr object is guarded by whoever owns it. The holder whose
// release brings the count to 0 deletes the object, so it is deleted exactly once.
#pragma once

#include "base/sync.h"

class refCountBaseMT {
public:
    refCountBaseMT() {}
    virtual ~refCountBaseMT() {}
    refCountBaseMT(const refCountBaseMT&) = delete;
    refCountBaseMT& operator=(const refCountBaseMT&) = delete;

    void addRef();
    // The count after the release. Never deletes: the caller does, at 0.
    int release();

private:
    int m_refCount = 0;
    QEV_namespace::mutex m_refLock;
};

// T derives from refCountBaseMT; objects are created with new and handed to a
// refPtr at once.
template <typename T>
class refPtr {
public:
    refPtr() {}
    refPtr(T* p) : m_p(p) {
        if (m_p) m_p->addRef();
    }
    refPtr(const refPtr& other) : m_p(other.m_p) {
        if (m_p) m_p->addRef();
    }
    ~refPtr() { drop(m_p); }

    // The new reference is taken before the old one goes, so `p = p->m_next` is
    // safe although releasing the old object destroys the source of the copy.
    refPtr& operator=(const refPtr& other) {
        if (m_p == other.m_p) return *this;
        T* old = m_p;
        m_p = other.m_p;
        if (m_p) m_p->addRef();
        drop(old);
        return *this;
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    bool operator==(const refPtr& other) const { return m_p == other.m_p; }
    bool operator!=(const refPtr& other) const { return m_p != other.m_p; }

private:
    static void drop(T* p) {
        if (p && p->release() == 0) delete p;
    }

    T* m_p = nullptr;
};
