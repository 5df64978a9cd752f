// The state-machine framework of the HTTP library. A protocol class T holds its data
// and its states, member functions that take a T::message_t and return what the
// runner should do next (a trigger). fsm<T, R> adds the current state and the state
// change; refCountedTimeSlicer<T, R> makes it reference-counted, the unit a runner
// thread holds and time-slices. A machine is driven by one runner thread only, which
// alone calls timeSlice and, from inside the states, setState; nothing here locks.
#pragma once

#include "httplib/refCount.h"

#include <cstddef>
#include <utility>
#include <vector>

// The message a state receives. Every machine understands leave, enter and run; a
// T may use further codes of its own.
struct fsmMessage {
    enum code_t { leave = 0, enter = 1, run = 2 };
    explicit fsmMessage(int c) : code(c) {}
    int code;
};

// What a state answers to a run message.
struct trigger {
    bool done = false;     // finished: the runner drops the machine
    bool runAgain = false; // slice again at once instead of waiting
    std::vector<int> readSockets;  // wait until one of these is readable
    std::vector<int> writeSockets; // or one of these is writable
};

template <typename T, typename R>
class fsm : public T {
public:
    typedef typename T::message_t message_t;
    typedef R (T::*state_t)(const message_t&);

    // Constructs T from args and makes initial current, without an enter message.
    template <typename... Args>
    explicit fsm(state_t initial, Args&&... args) : T(std::forward<Args>(args)...), m_state(initial) {}
    // No leave message: destruction is not a state change.
    ~fsm() {}

    // Leaves the current state, then enters the new one; the answers of both are
    // dropped. Changing to the current state does nothing.
    void setState(state_t next) {
        if (next == m_state) return;
        pvt_callState(message_t(fsmMessage::leave));
        m_state = next;
        pvt_callState(message_t(fsmMessage::enter));
    }

    R timeSlice() { return pvt_callState(message_t(fsmMessage::run)); }
    // A message of T's own (a server listener's stop) to the current state.
    R deliver(const message_t& m) { return pvt_callState(m); }
    state_t currentState() const { return m_state; }

private:
    R pvt_callState(const message_t& m) { return (static_cast<T*>(this)->*m_state)(m); }

    state_t m_state;
};

// T's states change state through the fsm that T is part of. Valid only for a T
// built as the base of an fsm<T, R>; such a T keeps its constructor protected.
template <typename R, typename T>
fsm<T, R>& fsmOf(T& part) {
    return static_cast<fsm<T, R>&>(part);
}

// The fsm part is built first and destroyed last. T names its first state
// T::initialState.
template <typename T, typename R>
class refCountedTimeSlicer : public fsm<T, R>, public refCountBaseMT {
public:
    template <typename... Args>
    explicit refCountedTimeSlicer(Args&&... args) : fsm<T, R>(&T::initialState, std::forward<Args>(args)...) {}
    ~refCountedTimeSlicer() override {}
};

// One round over machines, as the server's runner slices its listeners and a
// listener its connections: each is sliced again at once, without limit, until it
// waits or is done; the finished ones are dropped (highest index first) and the
// sockets the others wait on are added to into.
template <typename Slicer>
void sliceEach(std::vector<refPtr<Slicer> >& machines, trigger& into) {
    std::vector<size_t> finished;
    for (size_t i = 0; i < machines.size(); ++i) {
        trigger t = machines[i]->timeSlice();
        while (t.runAgain && !t.done) t = machines[i]->timeSlice();
        if (t.done) {
            finished.push_back(i);
            continue;
        }
        into.readSockets.insert(into.readSockets.end(), t.readSockets.begin(), t.readSockets.end());
        into.writeSockets.insert(into.writeSockets.end(), t.writeSockets.begin(), t.writeSockets.end());
    }
    for (typename std::vector<size_t>::reverse_iterator i = finished.rbegin(); i != finished.rend(); ++i)
        machines.erase(machines.begin() + static_cast<std::ptrdiff_t>(*i));
}
