// The registry half of streamData: ids to live streams, every object still alive,
// and the reference counting that ends them. Every operation holds the stream mutex
// for its whole length, construction and destruction of objects included.
#include "streams/streamData.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/threadedRunner.h"

#include <map>
#include <set>
#include <stdexcept>

namespace {

// Maps ids to live streams and decides when a stream object ends. A source enters through
// createStream and leaves through releaseSource; listeners pair accessStream or
// accessStreamForListener with releaseStream, and the last reference deletes the object. Killing a
// stream withdraws its directory entry, marks it dead and wakes its waiters, but the object stays
// in the full set until its holders let go. Where both locks are needed, the stream mutex is taken
// before the object's m_lock. The underscored methods expect the stream mutex to be held already.
struct registry {
    QEV_namespace::mutex lock; // the stream mutex
    std::map<int, streamData*> byId; // live streams only
    std::set<streamData*> all;       // live and dead
};

// Built on first use, which the language makes safe between threads, so no other static object can
// find it unconstructed.
registry& streams() {
    static registry r;
    return r;
}

} // namespace

streamData* streamData::createStream(int streamID, const streamDescription& description, const streamSource& source) {
    const streamDescription d = description.normalised();
    registry& r = streams();
    scopedLock lock(r.lock);
    // Once shutdown has begun no stream is made, so that waiting for the streams
    // to go ends.
    if (exitRequested()) return nullptr;
    auto found = r.byId.find(streamID);
    if (found != r.byId.end()) {
        streamData* old = found->second;
        // One source at a time: a second one for the same id is refused while the first is
        // attached.
        if (old->m_sourceAttached.load()) return nullptr;
        // A source that returns with the same format takes over the existing object, so listeners
        // still holding it carry on. The description is replaced under m_lock, and the source gets
        // a reference of its own.
        if (old->sameFormat(d)) {
            {
                scopedLock objectLock(old->m_lock);
                old->_setInfo(d, source);
            }
            old->m_sourceAttached.store(true);
            ++old->m_referenceCount;
            return old;
        }
        _debugLog("_createStreamOfType Source has changed. Moving old stream " + tos(streamID) +
                 " to dead pool and creating a new one.");
        // The old object leaves the id map but not the full set, since its listeners still hold
        // references. Its id is then free for the new stream.
        old->_moveEntryToDeadPool();
    }

    // _createNewStream
    streamData* s = new streamData(streamID, d, source);
    r.byId[streamID] = s;
    r.all.insert(s);
    // This first reference belongs to the source and is given back by releaseSource.
    s->m_referenceCount = 1;
    s->m_sourceAttached.store(true);
    _debugLog("_createNewStream Creating new stream for ID " + tos(streamID));
    return s;
}

// Finds live streams only, as dead ones are no longer in byId. The reference is added under the
// same mutex as the look-up, so the object cannot be deleted in between.
streamData* streamData::_accessStream(int streamID) {
    registry& r = streams();
    auto found = r.byId.find(streamID);
    if (found == r.byId.end()) return nullptr;
    ++found->second->m_referenceCount;
    return found->second;
}

streamData* streamData::accessStream(int streamID) {
    scopedLock lock(streams().lock);
    return _accessStream(streamID);
}

// A stream may be returned with sourceConnected false, and its reference still has to be released.
// With yp2 on, a public stream counts as connected only if it is also listed.
streamData* streamData::accessStreamForListener(int streamID, bool& sourceConnected) {
    scopedLock lock(streams().lock);
    sourceConnected = false;
    streamData* s = _accessStream(streamID);
    if (!s) return nullptr;
    sourceConnected = s->m_sourceAttached.load();
    if (gOptions.yp2()) {
        scopedLock objectLock(s->m_lock);
        if (s->m_info.isPublic) sourceConnected = sourceConnected && s->_isYpV2Listed();
    }
    return s;
}

streamData* streamData::_reduceReferenceCount(streamData* s) {
    registry& r = streams();
    // The pointer is looked up before it is followed, so one that is not registered throws instead
    // of being dereferenced.
    if (!r.all.count(s))
        throw std::logic_error("_reduceReferenceCount Fatal internal error. Stream reference counts corrupted");
    // Copied now because the log line below runs after the object is gone.
    const int id = s->ID();
    if (--s->m_referenceCount > 0) return s;

    if (id != 0) {
        auto found = r.byId.find(id);
        // After a move to the dead pool the id may belong to a newer stream, whose entry must
        // stay.
        if (found != r.byId.end() && found->second == s) r.byId.erase(found);
    }
    r.all.erase(s);
    delete s;
    _debugLog("_reduceReferenceCount Cleaning up stream ID " + tos(id));
    return nullptr;
}

void streamData::releaseStream(streamData* stream) {
    scopedLock lock(streams().lock);
    _reduceReferenceCount(stream);
}

void streamData::releaseSource(streamData* stream) {
    scopedLock lock(streams().lock);
    // If the source held the last reference the stream is already deleted, and a null result means
    // there is nothing left to detach.
    streamData* s = _reduceReferenceCount(stream);
    if (!s) return;
    s->m_sourceAttached.store(false);
    const int id = s->m_id.load();
    // The stream's own setting, where there is one, wins over the general one.
    bool autodump = gOptions.streamautodumpusers_isSet(id) ? gOptions.streamautodumpusers(id) : gOptions.autodumpusers();
    if (autodump && !s->isDead()) s->_dumpStream();
    // Listeners that caught up switch to the backup file, or end, without waiting
    // for their time-out.
    s->_wakeAllWaiters();
}

void streamData::_moveEntryToDeadPool() {
    registry& r = streams();
    _killStream();
    auto found = r.byId.find(m_id.load());
    if (found != r.byId.end() && found->second == this) r.byId.erase(found);
}

void streamData::_dumpStream() {
    registry& r = streams();
    auto found = r.byId.find(ID());
    if (found != r.byId.end() && found->second == this) r.byId.erase(found);
    _killStream();
}

// The removal comes before m_dead is set, as it would otherwise return without telling the
// directory. On a second call m_dead is already set, so no second removal is sent.
void streamData::_killStream() {
    {
        scopedLock lock(m_lock);
        if (gOptions.yp2())
            _ypRemoveV2();
        else
            _ypRemoveV1();
        m_dead.store(true);
    }
    _wakeAllWaiters();
}

void streamData::moveStreamToDeadPool(int streamID) {
    registry& r = streams();
    scopedLock lock(r.lock);
    auto found = r.byId.find(streamID);
    if (found != r.byId.end()) found->second->_moveEntryToDeadPool();
}

void streamData::killAllStreams() {
    registry& r = streams();
    scopedLock lock(r.lock);
    // _killStream does not touch the set, so the loop stays valid. The objects themselves go when
    // their last references are released.
    for (streamData* s : r.all) s->_killStream();
    r.byId.clear();
}

int streamData::totalStreams() {
    registry& r = streams();
    scopedLock lock(r.lock);
    // Dead streams count too, so this reaches 0 only when the last holder has let go.
    return static_cast<int>(r.all.size());
}

// Counts through the live ids in ascending order: with streams 1, 4 and 7, index 1 gives 4 and
// index 3 gives 0.
int streamData::getStreamIdByIndex(unsigned n) {
    registry& r = streams();
    scopedLock lock(r.lock);
    if (n >= r.byId.size()) return 0;
    auto it = r.byId.begin();
    std::advance(it, n);
    return it->first;
}

bool streamData::isRelay(int streamID) {
    registry& r = streams();
    scopedLock lock(r.lock);
    auto found = r.byId.find(streamID);
    if (found == r.byId.end()) return false;
    scopedLock objectLock(found->second->m_lock);
    return !found->second->m_info.relayUrl.empty();
}

utf8 streamData::contentTypeById(int streamID) {
    registry& r = streams();
    scopedLock lock(r.lock);
    auto found = r.byId.find(streamID);
    return found == r.byId.end() ? utf8() : found->second->contentType();
}

bool streamData::isSourceConnectedById(int streamID) {
    registry& r = streams();
    scopedLock lock(r.lock);
    auto found = r.byId.find(streamID);
    return found != r.byId.end() && found->second->m_sourceAttached.load();
}

bool streamData::isSourceConnected(const streamData* stream) { return stream->m_sourceAttached.load(); }

// For an unknown id both flags are false and out is left untouched.
void streamData::getStreamInfo(int streamID, bool& sourceConnected, bool& directoryListed, streamInfo& out) {
    registry& r = streams();
    scopedLock lock(r.lock);
    sourceConnected = false;
    directoryListed = false;
    auto found = r.byId.find(streamID);
    if (found == r.byId.end()) return;
    streamData* s = found->second;
    sourceConnected = s->m_sourceAttached.load();
    scopedLock objectLock(s->m_lock);
    // Asked before the copy is made, because the protocol 2 check can refresh m_info.
    if (s->m_info.isPublic) directoryListed = gOptions.yp2() ? s->_isYpV2Listed() : s->isYpV1Listed();
    out = s->m_info;
}

int streamData::maxUsersById(int streamID) {
    registry& r = streams();
    scopedLock lock(r.lock);
    auto found = r.byId.find(streamID);
    return found == r.byId.end() ? 0 : found->second->maxUsers();
}

// A changed hash means a removal under the old hash and a new registration under the new one, in
// that order. m_lock is let go between the steps because the directory entry points take it
// themselves, while the stream mutex is held throughout. A change of maxUser alone is just stored.
void streamData::updateAuthHashAndMaxUsers(const utf8& authHash, int maxUser) {
    scopedLock lock(streams().lock);
    const bool yp2 = gOptions.yp2();
    bool hashChanged;
    {
        scopedLock objectLock(m_lock);
        hashChanged = m_info.authHash != authHash;
    }
    if (hashChanged) {
        if (yp2)
            ypRemoveV2();
        else
            ypRemoveV1();
    }
    {
        scopedLock objectLock(m_lock);
        m_info.authHash = authHash;
        m_info.maxUsers = maxUser;
        // Protocol 1 marks a removed stream for good; here it is to be listed again.
        if (hashChanged && !yp2) m_ypV1Registered = m_ypV1Removed = false;
    }
    if (hashChanged) {
        if (yp2)
            ypAddV2();
        else
            ypAddV1();
    }
}
