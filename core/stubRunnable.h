// The stand-in that a hook table's default entry creates until the later folder's
// handler is registered: it holds what it was given (a connection, or nothing)
// until its first time slice and then ends, so the runner deletes it and a
// connection it holds is closed. Runs on its network thread only.
#pragma once

#include "core/ownedSocket.h"
#include "core/runnable.h"

class stubRunnable : public runnable {
public:
    explicit stubRunnable(const char* name, ownedSocket socket = ownedSocket())
        : m_socket(std::move(socket)), m_name(name) {}

    timeSliceResult timeSlice() override {
        timeSliceResult r;
        r.m_done = true;
        return r;
    }
    utf8 name() const override { return m_name; }

private:
    ownedSocket m_socket;
    const char* m_name;
};
