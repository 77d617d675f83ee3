#include "ipc/objects.h"

#include <errno.h>
#include <sys/random.h>

#include "ipc/limits.h"

namespace binder_host::ipc {

ObjectToken drawToken() {
    for (;;) {
        ObjectToken token = 0;
        const ssize_t n = getrandom(&token, sizeof token, 0);
        if (n == static_cast<ssize_t>(sizeof token)) {
            if (token != 0) return token;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

ExportTable::~ExportTable() {
    for (auto& entry : byToken_) AIBinder_decStrong(entry.second.binder);
}

ObjectToken ExportTable::add(AIBinder* binder, pid_t holder) {
    bool newHolder = false;
    ObjectToken token = 0;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto known = byBinder_.find(binder);
        if (known != byBinder_.end()) {
            token = known->second;
        } else {
            do {
                token = drawToken();
                if (token == 0) return 0;
            } while (byToken_.count(token) != 0);
            AIBinder_incStrong(binder);
            byToken_.emplace(token, Export{binder, {}});
            byBinder_.emplace(binder, token);
        }
        uint64_t& count = byToken_.at(token).holders[holder];
        if (count++ == 0) newHolder = holderExports_[holder]++ == 0;
    }
    if (newHolder && onNewHolder_ != nullptr) onNewHolder_(holder);
    return token;
}

AIBinder* ExportTable::find(ObjectToken token, pid_t holder) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = byToken_.find(token);
    if (it == byToken_.end() || it->second.holders.count(holder) == 0) return nullptr;
    AIBinder_incStrong(it->second.binder);
    return it->second.binder;
}

AIBinder* ExportTable::dropIfUnheld(std::unordered_map<ObjectToken, Export>::iterator it) {
    if (!it->second.holders.empty()) return nullptr;
    AIBinder* binder = it->second.binder;
    byBinder_.erase(binder);
    byToken_.erase(it);
    return binder;
}

bool ExportTable::release(ObjectToken token, pid_t holder, uint64_t count) {
    AIBinder* drop = nullptr;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto it = byToken_.find(token);
        if (it == byToken_.end()) return false;
        auto h = it->second.holders.find(holder);
        if (h == it->second.holders.end()) return false;
        if (count < h->second) {
            h->second -= count;
            return true;
        }
        it->second.holders.erase(h);
        if (--holderExports_[holder] == 0) holderExports_.erase(holder);
        drop = dropIfUnheld(it);
    }
    // Outside the lock: the object's destruction runs the service's own code.
    if (drop != nullptr) AIBinder_decStrong(drop);
    return true;
}

void ExportTable::holderGone(pid_t holder) {
    std::vector<AIBinder*> drops;
    {
        std::lock_guard<std::mutex> held(mu_);
        holderExports_.erase(holder);
        for (auto it = byToken_.begin(); it != byToken_.end();) {
            auto next = std::next(it);
            if (it->second.holders.erase(holder) != 0) {
                if (AIBinder* drop = dropIfUnheld(it)) drops.push_back(drop);
            }
            it = next;
        }
    }
    for (AIBinder* drop : drops) AIBinder_decStrong(drop);
}

uint64_t ExportTable::countOf(ObjectToken token, pid_t holder) {
    std::lock_guard<std::mutex> held(mu_);
    auto it = byToken_.find(token);
    if (it == byToken_.end()) return 0;
    auto h = it->second.holders.find(holder);
    return h == it->second.holders.end() ? 0 : h->second;
}

size_t ExportTable::size() {
    std::lock_guard<std::mutex> held(mu_);
    return byToken_.size();
}

AIBinder* ImportTable::importObject(const std::string& name, ObjectToken token, pid_t owner,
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
    } else if (perOwner_[owner] >= kMaxImportsPerPeer) {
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
        --perOwner_[it->second.owner];
        imports_.erase(it);
    }
    imports_.emplace(key, Import{weak, binder, owner, 1});
    ++perOwner_[owner];
    return binder;
}

void ImportTable::importGone(const std::string& name, ObjectToken token, const AIBinder* binder) {
    uint64_t received = 0;
    {
        std::lock_guard<std::mutex> held(mu_);
        auto it = imports_.find(std::make_pair(name, token));
        if (it == imports_.end() || it->second.binder != binder) return;
        received = it->second.received;
        AIBinder_Weak_delete(it->second.weak);
        if (--perOwner_[it->second.owner] == 0) perOwner_.erase(it->second.owner);
        imports_.erase(it);
    }
    release_(name, token, received);
}

}  // namespace binder_host::ipc
