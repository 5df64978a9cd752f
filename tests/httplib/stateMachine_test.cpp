/*
 * Tests three small building blocks apart from any connection: the state machine's messages, the
 * counting of refPtr, and the header lookup. The recorder writes each message to a log that
 * outlives the machine, so the exact order can be compared. The node counts its deletions in an
 * atomic, so a reference dropped too early, too late or twice shows in a number.
 */
#include "httplib/headerMap.h"
#include "httplib/stateMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records every message its states receive; state a moves to b on its first run.
class recorder {
public:
    typedef fsmMessage message_t;
    explicit recorder(std::vector<std::string>* log) : m_log(log) {}

    trigger initialState(const message_t& m) { return note("initial", m); }
    trigger b(const message_t& m) { return note("b", m); }

    std::vector<std::string>* m_log;

private:
    trigger note(const char* state, const message_t& m) {
        // Indexed by the message code, so the order must stay that of the codes: 0 leave, 1 enter,
        // 2 run.
        static const char* const codes[] = {"leave", "enter", "run"};
        m_log->push_back(std::string(state) + " " + codes[m.code]);
        // Only a run may change the state. setState sends leave back into this method while the
        // outer call is still in it, and without the test for run that leave would call setState
        // again.
        if (m.code == fsmMessage::run && std::string(state) == "initial") {
            fsm<recorder, trigger>& self = fsmOf<trigger>(*this);
            self.setState(&recorder::b);
            self.setState(&recorder::b); // already current: no second leave and enter
        }
        trigger t;
        t.runAgain = true;
        return t;
    }
};

TEST(StateMachine, SetStateLeavesThenEntersAndNothingForTheCurrentState) {
    std::vector<std::string> log;
    {
        refPtr<refCountedTimeSlicer<recorder, trigger> > machine(new refCountedTimeSlicer<recorder, trigger>(&log));
        EXPECT_TRUE(log.empty()) << "construction sends nothing, not even enter";
        EXPECT_TRUE(machine->timeSlice().runAgain);
        EXPECT_EQ(log, (std::vector<std::string>{"initial run", "initial leave", "b enter"}));
        machine->timeSlice();
        EXPECT_EQ(log.back(), "b run");
    }
    // Still the four entries from before the block ended: a leave sent by the destructor would
    // have been a fifth.
    EXPECT_EQ(log.size(), 4u) << "destruction sends no leave";
}

// A node that counts its deletions and may hold the next one.
struct node : refCountBaseMT {
    explicit node(std::atomic<int>* deleted) : m_deleted(deleted) {}
    ~node() override { ++*m_deleted; }
    std::atomic<int>* m_deleted;
    refPtr<node> m_next;
};

// The source of each assignment lies inside the node that p alone keeps alive. The new reference
// must be taken before the old one is dropped, or m_next would be destroyed while it is being
// read.
TEST(RefPtr, WalkingAChainHeldOnlyThroughTheWalkingPointer) {
    std::atomic<int> deleted{0};
    refPtr<node> p(new node(&deleted));
    p->m_next = refPtr<node>(new node(&deleted));
    p->m_next->m_next = refPtr<node>(new node(&deleted));
    // Each step releases the only reference to the node that holds the source.
    p = p->m_next;
    EXPECT_EQ(deleted, 1);
    p = p->m_next;
    EXPECT_EQ(deleted, 2);
    p = p->m_next;
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(p.get(), nullptr);
}

TEST(RefPtr, SelfAndEqualAssignmentsAndNullChangeNoCount) {
    std::atomic<int> deleted{0};
    refPtr<node> a(new node(&deleted));
    refPtr<node> b(a);
    a = a;
    a = b;
    b = a;
    refPtr<node> none;
    refPtr<node> alsoNone(nullptr);
    none = alsoNone;
    EXPECT_EQ(none.get(), nullptr);
    a = none;
    EXPECT_EQ(deleted, 0) << "b still holds it";
    b = none;
    EXPECT_EQ(deleted, 1);
}

TEST(RefPtr, ManyThreadsCopyingAndDroppingDeleteOnce) {
    std::atomic<int> deleted{0};
    std::vector<std::thread> threads;
    {
        refPtr<node> shared(new node(&deleted));
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([shared] {
                // Each round takes two references and gives both back, so the 8 threads together
                // raise and lower one count 320000 times. A lost update could delete the node
                // early, twice or not at all.
                for (int i = 0; i < 20000; ++i) {
                    refPtr<node> copy(shared);
                    refPtr<node> other;
                    other = copy;
                }
            });
    }
    // The captures of running threads still hold references, so the deletion count is final only
    // after the joins.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(deleted, 1);
}

TEST(HeaderMap, FindHeaderIgnoresCaseAndTakesTheFirstInMapOrder) {
    // The map keeps both spellings as separate entries. C sorts before c, so Content-Length with
    // the value 1 is the first match whatever case is asked for.
    httpHeaderMap h{{"Transfer-Encoding", "chunked"}, {"content-length", "2"}, {"Content-Length", "1"}};
    ASSERT_NE(findHeader(h, "transfer-encoding"), h.end());
    EXPECT_EQ(findHeader(h, "transfer-encoding")->first, "Transfer-Encoding");
    EXPECT_EQ(findHeader(h, "CONTENT-LENGTH")->second, "1");
    EXPECT_EQ(findHeader(h, "Host"), h.end());
    const httpHeaderMap& constant = h;
    EXPECT_EQ(findHeader(constant, "content-Length")->first, "Content-Length");
}

} // namespace
