/*
 * Keeps count of which processes hold which local binders, and of the binders imported from other
 * processes. An export lives under a random token while some process has references or a pending
 * grant to it; the table's one strong reference goes when both run out. Releases, grants,
 * settlements and deaths all change those counts under the table's mutex, then drop the strong
 * reference after unlocking. Dropped exports and departed holders are remembered for a while, so
 * that tokens stay stable and late frames still resolve. Imports are held weakly and count their
 * receipts, which go back to the owner in one release.
 */
#include "ipc/objects.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>

#include "ipc/limits.h"
#include "ipc/sides.h"

namespace binder_host::ipc {

namespace {

// Tokens drawn ahead, kTokensPerDraw at a time, so that a binder sent for the first time
// costs no system call of its own. A forked child starts with none: it must not hand out the
// tokens its parent is about to.
struct TokenPool {
    // Guards tokens and left, and is also held across fork.
    std::mutex mu;
    ObjectToken tokens[kTokensPerDraw];
    size_t left = 0;  // tokens[0..left) are still to be handed out

    static TokenPool& get() {
        // Never destroyed: exports are made until the process exits.
        static TokenPool* const pool = new TokenPool;
        return *pool;
    }

    // Fills the pool from the kernel; false when it gives no randomness.
    bool refill() {
        // Filled as raw bytes, since getrandom may deliver fewer than asked for. An interrupted
        // call is repeated; left is set after the last byte is in, so a failed refill offers no
        // half-filled pool.
        uint8_t* const into = reinterpret_cast<uint8_t*>(tokens);
        size_t got = 0;
        while (got < sizeof tokens) {
            const ssize_t n = getrandom(into + got, sizeof tokens - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                return false;
            }
        }
        left = kTokensPerDraw;
        return true;
    }
};

}  // namespace

// Taken before fork, so that no other thread is halfway through a draw when the child's copy of
// the pool is made. Parent and child each unlock their own copy afterwards.
void tokenPoolForkPrepare() {
    TokenPool::get().mu.lock();
}

void tokenPoolForkParent() {
    TokenPool::get().mu.unlock();
}

// The child's copy holds the very tokens the parent will hand out, so they are wiped and left is
// set to 0, which makes the child's first draw refill. The unlock comes last, once the pool is
// consistent.
void tokenPoolForkChild() {
    TokenPool& mine = TokenPool::get();
    explicit_bzero(mine.tokens, sizeof mine.tokens);
    mine.left = 0;
    mine.mu.unlock();
}

// Takes tokens from the top of the pool down: with left at 3 it hands out tokens[2] and leaves 2.
// A random value of 0 is skipped, because 0 is what this returns when the kernel gives no
// randomness.
ObjectToken drawToken() {
    TokenPool& pool = TokenPool::get();
    std::lock_guard<std::mutex> held(pool.mu);
    for (;;) {
        while (pool.left > 0) {
            ObjectToken& slot = pool.tokens[--pool.left];
            const ObjectToken token = slot;
            slot = 0;  // handed out once
            if (token != 0) return token;
        }
        if (!pool.refill()) return 0;
    }
}

// Gives back the table's strong reference on each live export and the weak ones behind the two
// memories of past exports and holders.
ExportTable::~ExportTable() {
    for (auto& entry : byToken_) AIBinder_decStrong(entry.second.binder);
    for (const Retired& r : retired_) AIBinder_Weak_delete(r.weak);
    for (const Released& r : released_) AIBinder_Weak_delete(r.weak);
}

// Remembers that the holder let go of this export, for returned() to look up. There is one entry
// per token and holder, oldest first, and at the limit the oldest makes way. The iterator must
// still be valid and the binder alive, so this has to run before dropIfUnheld.
void ExportTable::noteReleased(Iterator it, pid_t holder) {
    for (auto r = released_.begin(); r != released_.end(); ++r) {
        if (r->token != it->first || r->holder != holder) continue;
        // Already remembered: it moves to the newest end, where it is forgotten last.
        Released again = *r;
        // The copy takes over the weak reference, so the erased entry's must not be deleted here.
        released_.erase(r);
        released_.push_back(again);
        return;
    }
    // Without memory for it, a release that overtakes the frame handing the object back
    // fails that frame, as before.
    AIBinder_Weak* weak = AIBinder_Weak_new(it->second.binder);
    if (weak == nullptr) return;
    if (released_.size() >= kReleasedHolders) {
        // As with retired_: at most the binder's own memory goes, none of the service's code.
        AIBinder_Weak_delete(released_.front().weak);
        released_.erase(released_.begin());
    }
    released_.push_back(Released{it->first, holder, weak});
}

// Takes the binder's remembered token out of the retired list, or gives 0 when there is none or
// another export has the token by now. The entry goes either way, as the binder is about to be
// live again.
ObjectToken ExportTable::retiredToken(AIBinder* binder) {
    for (auto r = retired_.begin(); r != retired_.end(); ++r) {
        if (r->binder != binder) continue;
        const ObjectToken token = r->token;
        AIBinder_Weak_delete(r->weak);
        retired_.erase(r);
        return byToken_.count(token) == 0 ? token : 0;
    }
    return 0;
}

// A pending grant counts as holding: the grantee may use the object before the grant is settled.
bool ExportTable::present(const Export& e, pid_t pid) {
    if (e.holders.count(pid) != 0) return true;
    for (const PendingGrant& g : e.grants) {
        if (g.grantee == pid) return true;
    }
    return false;
}

// Keeps holderExports_, the number of exports a process is present in, in step with a change to
// one export. The caller takes `was` from present() before the change and calls this after it.
// True just when the process goes from no export to its first: a process in one export that gains
// a second goes from 1 to 2 and gives false.
bool ExportTable::notePresence(const Export& e, pid_t pid, bool was) {
    const bool now = present(e, pid);
    if (now == was) return false;
    if (now) return holderExports_[pid]++ == 0;
    auto it = holderExports_.find(pid);
    if (it != holderExports_.end() && --it->second == 0) holderExports_.erase(it);
    return false;
}

// Takes up to `count` pending grants to the grantee, oldest first, and returns how many it got; a
// grantor of 0 matches any. With 2 from one grantor, 3 from another and a count of 4, it takes 2
// and 2, leaves 1 and returns 4. The caller must follow with notePresence where the grantee's
// presence may have changed, and with dropIfUnheld.
uint64_t ExportTable::takeGrants(Export& e, pid_t grantor, pid_t grantee, uint64_t count) {
    uint64_t taken = 0;
    for (auto g = e.grants.begin(); g != e.grants.end() && taken < count;) {
        if (g->grantee != grantee || (grantor != 0 && g->grantor != grantor)) {
            ++g;
            continue;
        }
        const uint64_t n = std::min(g->count, count - taken);
        taken += n;
        g->count -= n;
        // A grant is counted in one place: in orphans_ once its grantor has died, otherwise in the
        // grantor's waiting totals. Mixing the two up would leave a grantor at its limit for good
        // or orphans_ above zero.
        if (g->orphaned) {
            orphans_ -= n;
        } else {
            auto waiting = pendingByGrantor_.find(g->grantor);
            if (waiting != pendingByGrantor_.end()) {
                Waiting& w = waiting->second;
                // Clamped, since these counts are unsigned and would wrap to a huge number below
                // zero.
                w.total -= std::min<size_t>(w.total, n);
                auto to = w.byGrantee.find(grantee);
                if (to != w.byGrantee.end()) {
                    to->second -= std::min<size_t>(to->second, n);
                    if (to->second == 0) w.byGrantee.erase(to);
                }
                if (w.total == 0) pendingByGrantor_.erase(waiting);
            }
        }
        g = g->count == 0 ? e.grants.erase(g) : std::next(g);
    }
    return taken;
}

// Counts one more reference for the holder and returns the binder's token, or 0 when no token can
// be drawn. A binder already exported keeps its token, so sending it twice to one process gives
// the same token with a count of 2, to be released by as much.
ObjectToken ExportTable::add(AIBinder* binder, pid_t holder) {
    // Before the token can leave in a frame: calls to it may come back on our own calls.
    noteCallableBack();
    bool newHolder = false;
    ObjectToken token = 0;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto known = byBinder_.find(binder);
        if (known != byBinder_.end()) {
            token = known->second;
        } else {
            token = retiredToken(binder);
            // Also draws again when a fresh token is already in use, so that one token cannot name
            // two binders.
            while (token == 0 || byToken_.count(token) != 0) {
                token = drawToken();
                if (token == 0) return 0;
            }
            // The table's single strong reference, however many holders there are; dropIfUnheld
            // passes it to its caller to give back.
            AIBinder_incStrong(binder);
            byToken_.emplace(token, Export{binder, {}, {}});
            byBinder_.emplace(binder, token);
        }
        Export& e = byToken_.at(token);
        const bool was = present(e, holder);
        ++e.holders[holder];
        newHolder = notePresence(e, holder, was);
    }
    // Called without the lock, which is not recursive: a callback that came back into the table
    // would otherwise deadlock.
    if (newHolder && onNewHolder_ != nullptr) onNewHolder_(holder);
    return token;
}

// Returns the binder with a strong reference that the caller must give back, or null. A process
// that neither holds the object nor has a grant to it gets null even for a valid token.
AIBinder* ExportTable::find(ObjectToken token, pid_t holder) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = byToken_.find(token);
    if (it == byToken_.end() || !present(it->second, holder)) return nullptr;
    AIBinder_incStrong(it->second.binder);
    return it->second.binder;
}

// For an object handed back by a process that may have released it a moment earlier. Falls back on
// the remembered releases, newest first, and gives null if the binder has died since. find() takes
// the lock itself, so it must run before the lock here.
AIBinder* ExportTable::returned(ObjectToken token, pid_t holder) {
    if (AIBinder* binder = find(token, holder)) return binder;
    // A release applied since find looked has put the holder among those that let go.
    std::lock_guard<std::mutex> held(mu_);
    for (auto r = released_.rbegin(); r != released_.rend(); ++r) {
        if (r->token == token && r->holder == holder) return AIBinder_Weak_promote(r->weak);
    }
    return nullptr;
}

// Removes the export once nobody holds it and no grant is pending. The binder returned still
// carries the table's strong reference, which the caller must drop after unlocking. The iterator
// is invalid afterwards, so loops fetch the next one first.
AIBinder* ExportTable::dropIfUnheld(Iterator it) {
    if (!it->second.holders.empty() || !it->second.grants.empty()) return nullptr;
    AIBinder* binder = it->second.binder;
    // Remembered: a binder sent again, as callbacks are, keeps the token its holders knew.
    // Without memory for it, it only gets a new one.
    if (AIBinder_Weak* weak = AIBinder_Weak_new(binder)) {
        if (retired_.size() >= kRetiredTokens) {
            // Its binder's strong references are gone or not the table's: this frees at most
            // the binder's own memory, and runs nothing of the service's.
            AIBinder_Weak_delete(retired_.front().weak);
            retired_.erase(retired_.begin());
        }
        retired_.push_back(Retired{binder, weak, it->first});
    }
    byBinder_.erase(binder);
    byToken_.erase(it);
    return binder;
}

// Takes `count` off the holder's references first and off its pending grants for the rest: with 1
// reference, 2 grants and a count of 3, all are gone. A count above what is there is not an error;
// false means that the token is unknown or the process was not present.
bool ExportTable::release(ObjectToken token, pid_t holder, uint64_t count) {
    AIBinder* drop = nullptr;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto it = byToken_.find(token);
        if (it == byToken_.end()) return false;
        Export& e = it->second;
        if (!present(e, holder)) return false;
        auto h = e.holders.find(holder);
        uint64_t left = count;
        if (h != e.holders.end()) {
            const uint64_t n = std::min(h->second, left);
            h->second -= n;
            left -= n;
            if (h->second == 0) e.holders.erase(h);
        }
        if (left > 0) takeGrants(e, 0, holder, left);
        notePresence(e, holder, true);
        // Before dropIfUnheld, which may erase the entry that the iterator points to.
        if (!present(e, holder)) noteReleased(it, holder);
        drop = dropIfUnheld(it);
    }
    // Outside the lock: the object's destruction runs the service's own code.
    if (drop != nullptr) AIBinder_decStrong(drop);
    return true;
}

// Drops what a dead process held and was granted. What it granted to others stays as orphans until
// a deadline, so that a grantee still has time to settle.
void ExportTable::holderGone(pid_t holder) {
    std::vector<AIBinder*> drops;
    {
        std::lock_guard<std::mutex> held(mu_);
        // Erased in one go, because the loop below removes the process from each export without
        // calling notePresence.
        holderExports_.erase(holder);
        pendingByGrantor_.erase(holder);
        for (auto r = released_.begin(); r != released_.end();) {
            if (r->holder != holder) {
                ++r;
                continue;
            }
            AIBinder_Weak_delete(r->weak);
            r = released_.erase(r);
        }
        const auto expires =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kOrphanGrantMillis);
        for (auto it = byToken_.begin(); it != byToken_.end();) {
            auto next = std::next(it);
            Export& e = it->second;
            e.holders.erase(holder);
            takeGrants(e, 0, holder, UINT64_MAX);
            for (PendingGrant& g : e.grants) {
                // A grant already orphaned keeps its deadline and is not added to orphans_ a
                // second time.
                if (g.grantor == holder && !g.orphaned) {
                    g.orphaned = true;
                    g.expires = expires;
                    orphans_ += g.count;
                }
            }
            if (AIBinder* drop = dropIfUnheld(it)) drops.push_back(drop);
            it = next;
        }
    }
    for (AIBinder* drop : drops) AIBinder_decStrong(drop);
}

// Lets a present process pass the object on: the grantee is present at once, and settle() or
// cancel() ends the grant later. Granting to oneself or to a pid that is not positive is refused
// as not held.
ExportTable::Grant ExportTable::grant(ObjectToken token, pid_t grantor, pid_t grantee) {
    bool newHolder = false;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto it = byToken_.find(token);
        if (it == byToken_.end() || grantee <= 0 || grantee == grantor ||
            !present(it->second, grantor)) {
            return Grant::kNotHeld;
        }
        Waiting& waiting = pendingByGrantor_[grantor];
        // Each new grantee is a process this one watches from now on: a holder names only so
        // many at a time.
        if (waiting.total >= kMaxPendingGrantsPerPeer ||
            (waiting.byGrantee.count(grantee) == 0 &&
             waiting.byGrantee.size() >= kMaxPendingGranteesPerPeer)) {
            // The lookup above made an entry if there was none; an empty one must not stay behind.
            if (waiting.total == 0) pendingByGrantor_.erase(grantor);
            return Grant::kTooMany;
        }
        Export& e = it->second;
        const bool was = present(e, grantee);
        // Repeated grants between the same two processes share one entry. An orphaned one is
        // passed over, as its count belongs to orphans_ and it is due to expire.
        auto g = std::find_if(e.grants.begin(), e.grants.end(), [&](const PendingGrant& p) {
            return p.grantor == grantor && p.grantee == grantee && !p.orphaned;
        });
        if (g != e.grants.end()) {
            ++g->count;
        } else {
            e.grants.push_back(PendingGrant{grantor, grantee, 1, false, {}});
        }
        ++waiting.total;
        ++waiting.byGrantee[grantee];
        newHolder = notePresence(e, grantee, was);
    }
    // Watched from now on, so that its death drops the grant.
    if (newHolder && onNewHolder_ != nullptr) onNewHolder_(grantee);
    return Grant::kGranted;
}

// Withdraws up to `count` grants that were not settled yet; false when none were left to withdraw.
// References the grantee already holds are not touched.
bool ExportTable::cancel(ObjectToken token, pid_t grantor, pid_t grantee, uint64_t count) {
    AIBinder* drop = nullptr;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto it = byToken_.find(token);
        if (it == byToken_.end()) return false;
        Export& e = it->second;
        const bool was = present(e, grantee);
        if (takeGrants(e, grantor, grantee, count) == 0) return false;
        notePresence(e, grantee, was);
        drop = dropIfUnheld(it);
    }
    if (drop != nullptr) AIBinder_decStrong(drop);
    return true;
}

// Ends grants with the grantee's answer. Taken, those still pending become references; any
// shortfall adds nothing. Not taken, they vanish, and a shortfall comes off the grantee's
// references: with a count of 3, 1 grant pending and 5 references, the grant and 2 references go,
// leaving 3.
bool ExportTable::settle(ObjectToken token, pid_t grantee, pid_t grantor, bool taken,
                         uint64_t count) {
    AIBinder* drop = nullptr;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto it = byToken_.find(token);
        if (it == byToken_.end()) return false;
        Export& e = it->second;
        if (!present(e, grantee)) return false;
        const uint64_t settled = takeGrants(e, grantor, grantee, count);
        if (taken) {
            if (settled > 0) e.holders[grantee] += settled;
        } else if (settled < count) {
            auto h = e.holders.find(grantee);
            if (h != e.holders.end()) {
                h->second -= std::min(h->second, count - settled);
                if (h->second == 0) e.holders.erase(h);
            }
        }
        // Presence was checked above and is compared again just here, so a grant turning into a
        // reference is not seen as the process leaving and coming back.
        notePresence(e, grantee, true);
        drop = dropIfUnheld(it);
    }
    if (drop != nullptr) AIBinder_decStrong(drop);
    return true;
}

// Drops orphaned grants whose deadline has passed. True while others still wait, which tells the
// caller that another pass is needed.
bool ExportTable::dropOrphanGrants(std::chrono::steady_clock::time_point now) {
    std::vector<AIBinder*> drops;
    bool left = false;
    {
        std::lock_guard<std::mutex> held(mu_);
        if (orphans_ == 0) return false;
        for (auto it = byToken_.begin(); it != byToken_.end();) {
            auto next = std::next(it);
            Export& e = it->second;
            for (size_t i = 0; i < e.grants.size();) {
                // A copy, because the grant is still needed after its erase. The index stays put
                // then, as the next grant slides into its place.
                const PendingGrant g = e.grants[i];
                if (!g.orphaned || now < g.expires) {
                    ++i;
                    continue;
                }
                const bool was = present(e, g.grantee);
                orphans_ -= g.count;
                e.grants.erase(e.grants.begin() + static_cast<std::ptrdiff_t>(i));
                notePresence(e, g.grantee, was);
            }
            if (AIBinder* drop = dropIfUnheld(it)) drops.push_back(drop);
            it = next;
        }
        left = orphans_ > 0;
    }
    for (AIBinder* drop : drops) AIBinder_decStrong(drop);
    return left;
}

// Settled references only; pending grants are counted by grantsTo.
uint64_t ExportTable::countOf(ObjectToken token, pid_t holder) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = byToken_.find(token);
    if (it == byToken_.end()) return 0;
    auto h = it->second.holders.find(holder);
    return h == it->second.holders.end() ? 0 : h->second;
}

// Adds up the grants from all grantors, orphaned ones included.
uint64_t ExportTable::grantsTo(ObjectToken token, pid_t grantee) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = byToken_.find(token);
    if (it == byToken_.end()) return 0;
    uint64_t n = 0;
    for (const PendingGrant& g : it->second.grants) n += g.grantee == grantee ? g.count : 0;
    return n;
}

size_t ExportTable::size() {
    std::lock_guard<std::mutex> held(mu_);
    return byToken_.size();
}

// Gives the one local binder for this owner's name and token, with a strong reference for the
// caller; the table itself keeps a weak one. Each receipt is counted, so that the owner can be
// told how many to take back. The lock is held while `make` runs, so two threads receiving the
// same object cannot both create a binder for it.
AIBinder* ImportTable::importObject(const std::string& name, ObjectToken token, pid_t by,
                                    const std::function<AIBinder*()>& make) {
    std::lock_guard<std::mutex> held(mu_);
    const auto key = std::make_pair(name, token);
    auto it = imports_.find(key);
    if (it != imports_.end()) {
        if (AIBinder* alive = AIBinder_Weak_promote(it->second.weak)) {
            ++it->second.received;
            return alive;
        }
        // Its last reference is going on another thread; that import's count goes back to
        // the owner when it is gone, and this receipt starts a new one.
    } else if (perOwner_[by] >= kMaxImportsPerPeer) {
        return nullptr;
    }
    AIBinder* binder = make();
    if (binder == nullptr) return nullptr;
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    if (weak == nullptr) {
        AIBinder_decStrong(binder);
        return nullptr;
    }
    if (it != imports_.end()) {
        // The dying import leaves now, its count going back to the owner; its destructor then
        // finds another binder under its key and leaves that alone.
        release_(name, token, it->second.received);
        AIBinder_Weak_delete(it->second.weak);
        if (--perOwner_[it->second.by] == 0) perOwner_.erase(it->second.by);
        imports_.erase(it);
    }
    imports_.emplace(key, Import{weak, binder, by, 1});
    ++perOwner_[by];
    return binder;
}

// Looks up without counting a receipt, as nothing new arrived from the owner. Null when there is
// no such import or it is already dying.
AIBinder* ImportTable::held(const std::string& name, ObjectToken token) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = imports_.find(std::make_pair(name, token));
    return it == imports_.end() ? nullptr : AIBinder_Weak_promote(it->second.weak);
}

// Called when an import's binder goes away. Hands back all its receipts at once: an object
// received three times is released with a count of 3. If importObject has already replaced the
// entry, the binder differs and its count has been returned, so nothing is done.
void ImportTable::importGone(const std::string& name, ObjectToken token, const AIBinder* binder) {
    uint64_t received = 0;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto it = imports_.find(std::make_pair(name, token));
        if (it == imports_.end() || it->second.binder != binder) return;
        received = it->second.received;
        AIBinder_Weak_delete(it->second.weak);
        if (--perOwner_[it->second.by] == 0) perOwner_.erase(it->second.by);
        imports_.erase(it);
    }
    // After unlocking, so that the release does not hold up other imports.
    release_(name, token, received);
}

}  // namespace binder_host::ipc
