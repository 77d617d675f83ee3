// Binder objects that cross processes: the local binders this process has handed to others
// (exports), by the token that names each on the wire, with the references every holder
// process has to them; and the remote binders for objects other processes handed to this one
// (imports), with the references received for each.
//
// A token is 64 random bits, so a peer cannot name an object by guessing; and the owner
// honours a token only from a process it handed the object to, so a peer that learns a token
// some other way still reaches nothing.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace binder_host::ipc {

using ObjectToken = uint64_t;

// The local binders other processes hold. Each export keeps one strong reference to its
// binder while any holder has a count on it, and lets it go once the last count does.
class ExportTable {
  public:
    // Called (without the table's lock) the first time a process becomes a holder, so that
    // its death can be watched for and reported through holderGone().
    using NewHolderHook = void (*)(pid_t holder);

    explicit ExportTable(NewHolderHook onNewHolder = nullptr) : onNewHolder_(onNewHolder) {}
    ~ExportTable();
    ExportTable(const ExportTable&) = delete;
    ExportTable& operator=(const ExportTable&) = delete;

    // Adds one reference of process `holder` to the local `binder`, exporting it first if it
    // is not yet; the export's token. A binder exported before goes under its earlier token
    // while that is remembered (kRetiredTokens), so that holders that knew the object know it
    // again. 0 when no token could be drawn or memory ran out (nothing is counted then).
    ObjectToken add(AIBinder* binder, pid_t holder);
    // A new strong reference to the object `token` names, if `holder` holds a reference to
    // it or has a grant of it waiting; null otherwise (unknown token, or a process it was
    // never given to).
    AIBinder* find(ObjectToken token, pid_t holder);
    // The local binder `token` names, handed back to this process by `holder`: a new strong
    // reference when `holder` holds the object or has a grant of it waiting, or let go of its
    // last reference lately (kReleasedHolders). Its release and the frame that hands the object
    // back travel on two sockets read by two threads, so the owner may take the release first;
    // the frame counts nothing, and the object is found while its binder is alive. Null
    // otherwise (never given to `holder`, forgotten, or destroyed).
    AIBinder* returned(ObjectToken token, pid_t holder);
    // The holder gives up `count` of its references (never more than it has), then of the
    // grants to it still waiting, which its release overtook. False when it held none of
    // that object.
    bool release(ObjectToken token, pid_t holder, uint64_t count);
    // The holder process is gone: all its references and the grants to it go; the grants it
    // made wait kOrphanGrantMillis more for their grantees (dropOrphanGrants).
    void holderGone(pid_t holder);

    enum class Grant {
        kGranted,
        kNotHeld,  // the grantor holds no reference to the object, or names itself
        kTooMany,  // the grantor has kMaxPendingGrantsPerPeer grants waiting
        kNoMemory,
    };
    // Holder `grantor` passes one reference to the object on to `grantee`: kept alive for it
    // until the grantee settles it (settle), either dies, or the grantor cancels it.
    Grant grant(ObjectToken token, pid_t grantor, pid_t grantee);
    // The grantor withdraws up to `count` of its grants to `grantee` still waiting; false when
    // there were none.
    bool cancel(ObjectToken token, pid_t grantor, pid_t grantee, uint64_t count);
    // The grantee settles up to `count` of the grants `grantor` made it: taken, they become
    // its references; refused, they go, and (a refusal that overtook its grant's release, or
    // a grant already dropped) what is left of `count` comes off its references. False when
    // it had neither grant nor reference.
    bool settle(ObjectToken token, pid_t grantee, pid_t grantor, bool taken, uint64_t count);
    // Drops the grants of dead grantors not settled by `now`; whether any such grant waits.
    bool dropOrphanGrants(std::chrono::steady_clock::time_point now);

    // References `holder` has to the object (0 for none); for tests.
    uint64_t countOf(ObjectToken token, pid_t holder);
    // Grants to `grantee` waiting for it to settle them (0 for none); for tests.
    uint64_t grantsTo(ObjectToken token, pid_t grantee);
    // Objects exported now; for tests.
    size_t size();

  private:
    struct PendingGrant {
        pid_t grantor;
        pid_t grantee;
        uint64_t count;
        bool orphaned;  // the grantor is gone: dropped at `expires` unless settled
        std::chrono::steady_clock::time_point expires;
    };
    struct Export {
        AIBinder* binder;  // one strong reference, held while a holder or a grant is left
        std::map<pid_t, uint64_t> holders;
        std::vector<PendingGrant> grants;
    };
    using Iterator = std::unordered_map<ObjectToken, Export>::iterator;

    // Removes the export when it has no holder or grant left; the reference to drop, or null.
    AIBinder* dropIfUnheld(Iterator it);
    // The token an export that ended had, for `binder` exported again; 0 for none.
    ObjectToken retiredToken(AIBinder* binder);
    // Remembers that `holder` let go of the last of its references to the export `it`.
    void noteReleased(Iterator it, pid_t holder);
    // Whether `pid` holds the object or has a grant of it waiting.
    static bool present(const Export& e, pid_t pid);
    // Keeps holderExports_ right after `pid`'s presence in the export went from `was` to
    // what it is now; true when the process has just become present in any export.
    bool notePresence(const Export& e, pid_t pid, bool was);
    // Takes up to `count` from the grants of `grantor` (any grantor for 0) to `grantee`,
    // their grantors' waiting counts following; how many were taken.
    uint64_t takeGrants(Export& e, pid_t grantor, pid_t grantee, uint64_t count);

    const NewHolderHook onNewHolder_;
    std::mutex mu_;
    std::unordered_map<ObjectToken, Export> byToken_;
    std::unordered_map<AIBinder*, ObjectToken> byBinder_;
    // Exports that ended, oldest first, at most kRetiredTokens. The weak reference keeps the
    // binder's address from being reused while its entry is here, so the same address is the
    // same object.
    struct Retired {
        AIBinder* binder;
        AIBinder_Weak* weak;
        ObjectToken token;
    };
    std::vector<Retired> retired_;
    // Holders whose last reference went, oldest first, at most kReleasedHolders (returned);
    // forgotten when the holder dies, as its pid may come back as another process.
    struct Released {
        ObjectToken token;
        pid_t holder;
        AIBinder_Weak* weak;
    };
    std::vector<Released> released_;
    std::map<pid_t, size_t> holderExports_;  // how many exports each process is present in
    // The grants each live grantor has waiting, in all and by grantee.
    struct Waiting {
        size_t total = 0;
        std::map<pid_t, size_t> byGrantee;
    };
    std::map<pid_t, Waiting> pendingByGrantor_;
    size_t orphans_ = 0;  // grants of dead grantors waiting
};

// The objects of other processes this process holds: one remote binder per object, by the
// owner's endpoint name and the object's token there, with the references the owner counted
// for this process each time it sent the object. They all go back when the binder is gone.
class ImportTable {
  public:
    // Tells the owner at `endpoint` to drop `count` references to `token`; called with the
    // table's lock held, so it must never call back into the table.
    using ReleaseHook = void (*)(const std::string& endpoint, ObjectToken token, uint64_t count);

    explicit ImportTable(ReleaseHook release) : release_(release) {}
    ImportTable(const ImportTable&) = delete;
    ImportTable& operator=(const ImportTable&) = delete;

    // The one remote binder for object `token` of the process at endpoint `name`, with a new
    // strong reference for the caller; one more reference is counted as received from the
    // owner. `make` creates the remote binder when none is alive. `by` is the process that
    // sent it (the owner, or a holder passing it on), charged for a new import: null (nothing
    // counted) when `by` already has made this process hold kMaxImportsPerPeer objects, or
    // `make` fails.
    AIBinder* importObject(const std::string& name, ObjectToken token, pid_t by,
                           const std::function<AIBinder*()>& make);
    // A new strong reference to the remote binder of object `token` at endpoint `name` held
    // here, counting nothing; null when none is alive.
    AIBinder* held(const std::string& name, ObjectToken token);
    // The remote binder of an import is being destroyed: its entry goes, and the owner is told
    // to drop the references this process received.
    void importGone(const std::string& name, ObjectToken token, const AIBinder* binder);

  private:
    struct Import {
        AIBinder_Weak* weak;
        const AIBinder* binder;  // identity only; may be mid-destruction
        pid_t by;                // charged for it
        uint64_t received;
    };

    const ReleaseHook release_;
    std::mutex mu_;
    std::map<std::pair<std::string, ObjectToken>, Import> imports_;
    std::map<pid_t, size_t> perOwner_;
};

// 64 unpredictable bits, never 0; 0 when the kernel gives no randomness.
ObjectToken drawToken();

// The fork handlers of the tokens drawn ahead (called by the endpoint's): the pool's lock is
// held across a fork, and a child starts with none, so that it never hands out the tokens its
// parent is about to.
void tokenPoolForkPrepare();
void tokenPoolForkParent();
void tokenPoolForkChild();

}  // namespace binder_host::ipc
