// Bases of interface objects: the shared object base, the interface base with its binder
// class callbacks, and the service-side and client-side templates.
//
// An interface object is always owned through std::shared_ptr and made with
// SharedRefBase::make. A local binder's user data holds a shared reference to its object, so
// the object outlives every binder made for it; the object holds only a weak reference back.
//
// Builds without exceptions and without RTTI.
#ifndef ANDROID_BINDER_INTERFACE_UTILS_H
#define ANDROID_BINDER_INTERFACE_UTILS_H

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ndk {

// Base of every interface object. Its storage comes from malloc and goes back with free; the
// object is owned by the shared pointer that the first ref() makes.
class SharedRefBase {
  public:
    SharedRefBase() = default;
    SharedRefBase(const SharedRefBase&) = delete;
    SharedRefBase& operator=(const SharedRefBase&) = delete;

    // Destroying an object that no shared pointer ever owned, or one that shared pointers
    // still own (deleted by hand, or owned twice), is a lifetime bug that would otherwise
    // surface later as a use after free; both stop the process.
    virtual ~SharedRefBase() {
        if (!mRefMade) {
            internal::assertFailed("binder_interface_utils", 60,
                                   "SharedRefBase: no ref created during lifetime");
        }
        // expired() rather than lock(): a locked temporary could run the deleter again.
        if (!mWeakSelf.expired()) {
            internal::assertFailed("binder_interface_utils", 64,
                                   "SharedRefBase: destructed but still able to lock weak_ptr. "
                                   "Is this object double-owned?");
        }
    }

    // A shared reference to this object. The first call (from any thread; concurrent first
    // calls make one owner) makes the owning shared pointer, whose deleter destroys the object
    // and frees its storage; later calls share it. Empty once the last owner has gone.
    std::shared_ptr<SharedRefBase> ref() {
        std::shared_ptr<SharedRefBase> self;
        std::call_once(mRefOnce, [this, &self] {
            self = std::shared_ptr<SharedRefBase>(this, &SharedRefBase::destroy);
            mWeakSelf = self;
            mRefMade = true;
        });
        if (self == nullptr) self = mWeakSelf.lock();
        return self;
    }

    // As ref(), as a pointer to the derived class C, which this object must be.
    template <class C>
    std::shared_ptr<C> ref() {
        return std::static_pointer_cast<C>(ref());
    }

    // Creates a T from `args` and returns its owning shared pointer; empty when memory for the
    // object is exhausted.
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        static_assert(alignof(T) <= alignof(std::max_align_t),
                      "storage from malloc cannot hold an over-aligned object");
        T* object = new T(std::forward<Args>(args)...);
        if (object == nullptr) return nullptr;
        return object->template ref<T>();
    }

    // Non-throwing, so that a failed allocation makes `new` give null instead of constructing
    // into null storage (the library is built without exceptions).
    static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* storage) { std::free(storage); }

  private:
    static void destroy(SharedRefBase* object) { delete object; }

    std::once_flag mRefOnce;
    // Written once inside mRefOnce; read by ref() after it and by the destructor, which runs
    // after the last owner is gone.
    bool mRefMade = false;
    std::weak_ptr<SharedRefBase> mWeakSelf;
};

// Base of every interface: what both a local object and a proxy of an interface provide.
class ICInterface : public SharedRefBase {
  public:
    ICInterface() = default;
    virtual ~ICInterface() = default;

    // A strong reference to the binder that stands for this object.
    virtual SpAIBinder asBinder() = 0;
    // Whether calls go to another process.
    virtual bool isRemote() = 0;
    // Writes the object's state to `fd`, which stays the caller's. STATUS_OK by default.
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }
    // Runs a shell command on the given descriptors, which stay the caller's. STATUS_OK by
    // default.
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                               const char** /*argv*/, uint32_t /*argc*/) {
        return STATUS_OK;
    }

    // The user data of every local binder of a class made by defineClass: a shared reference
    // to the binder's object. Made by onCreate, freed by onDestroy.
    class ICInterfaceData {
      public:
        std::shared_ptr<ICInterface> interface;

        // The object behind a binder of such a class; empty for null, for a binder without
        // user data (e.g. remote) or a record whose reference is empty.
        static std::shared_ptr<ICInterface> getInterface(AIBinder* binder);

        // Given the ICInterface* passed to AIBinder_new: a new record holding its ref(), so
        // that the binder keeps its object alive. Null for a null object or on no memory.
        static void* onCreate(void* args);
        // Frees a record from onCreate, dropping its reference (which may destroy the
        // object). Null does nothing.
        static void onDestroy(void* userData);
        // Call the object's dump / handleShellCommand, holding it for the call.
        // STATUS_DEAD_OBJECT when the binder, its user data or the reference is null.
        static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                      uint32_t numArgs);
        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                  const char** argv, uint32_t argc);
    };

    // The object behind a local binder of a class made by defineClass (check that with
    // AIBinder_associateClass first), or empty.
    static std::shared_ptr<ICInterface> asInterface(AIBinder* binder) {
        return ICInterfaceData::getInterface(binder);
    }

    // Defines a binder class whose local binders carry ICInterfaceData, with the given
    // transaction callback and method-name table (entry i names the code
    // FIRST_CALL_TRANSACTION + i; the table must live as long as the class). Null when the
    // runtime refuses the class; otherwise the dump and shell-command callbacks are set too.
    static AIBinder_Class* defineClass(const char* descriptor, AIBinder_Class_onTransact onTransact,
                                       const char** codeToFunction, size_t functionCount);
};

inline std::shared_ptr<ICInterface> ICInterface::ICInterfaceData::getInterface(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    const ICInterfaceData* data = static_cast<ICInterfaceData*>(AIBinder_getUserData(binder));
    if (data == nullptr) return nullptr;
    return data->interface;
}

inline void* ICInterface::ICInterfaceData::onCreate(void* args) {
    ICInterface* object = static_cast<ICInterface*>(args);
    if (object == nullptr) return nullptr;
    ICInterfaceData* data = new (std::nothrow) ICInterfaceData;
    if (data == nullptr) return nullptr;
    data->interface = object->ref<ICInterface>();
    return data;
}

inline void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    ICInterfaceData* data = static_cast<ICInterfaceData*>(userData);
    if (data == nullptr) return;
    data->interface.reset();
    delete data;
}

inline binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd,
                                                            const char** args, uint32_t numArgs) {
    const std::shared_ptr<ICInterface> object = getInterface(binder);
    if (object == nullptr) return STATUS_DEAD_OBJECT;
    return object->dump(fd, args, numArgs);
}

inline binder_status_t ICInterface::ICInterfaceData::handleShellCommand(AIBinder* binder, int in,
                                                                        int out, int err,
                                                                        const char** argv,
                                                                        uint32_t argc) {
    const std::shared_ptr<ICInterface> object = getInterface(binder);
    if (object == nullptr) return STATUS_DEAD_OBJECT;
    return object->handleShellCommand(in, out, err, argv, argc);
}

inline AIBinder_Class* ICInterface::defineClass(const char* descriptor,
                                                AIBinder_Class_onTransact onTransact,
                                                const char** codeToFunction, size_t functionCount) {
    AIBinder_Class* clazz = AIBinder_Class_define(descriptor, ICInterfaceData::onCreate,
                                                  ICInterfaceData::onDestroy, onTransact);
    if (clazz == nullptr) return nullptr;
    AIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
    AIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
    AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, codeToFunction, functionCount);
    return clazz;
}

// Service-side base of interface INTERFACE. A derived class makes the binder in
// createBinder; asBinder hands out that binder while somebody holds it and makes a new one
// after it is gone. The object keeps only a weak reference to its binder.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
  public:
    BnCInterface() = default;
    virtual ~BnCInterface() {
        // No lock: nobody else can reach an object that is being destroyed.
        AIBinder_Weak_delete(weakBinder);
        weakBinder = nullptr;
    }

    // Safe from any thread; concurrent first calls get the same, single binder.
    SpAIBinder asBinder() override;
    bool isRemote() override { return false; }

  protected:
    // A new binder for this object, with one strong reference for the caller. Called only by
    // asBinder, with weakBinderMutex held: it must not call asBinder itself.
    virtual SpAIBinder createBinder() = 0;

  private:
    // Held across createBinder, so that only one binder is made at a time.
    std::mutex weakBinderMutex;
    // Weak reference to the binder createBinder made last, possibly dead; null before the
    // first asBinder. Guarded by weakBinderMutex.
    AIBinder_Weak* weakBinder = nullptr;
};

template <typename INTERFACE>
SpAIBinder BnCInterface<INTERFACE>::asBinder() {
    std::lock_guard<std::mutex> lock(weakBinderMutex);
    SpAIBinder binder;
    if (weakBinder != nullptr) binder.set(AIBinder_Weak_promote(weakBinder));
    if (binder.get() == nullptr) {
        {
            // The new binder's own reference goes with the temporary before the weak
            // reference is made, so that the result holds the single strong reference.
            const SpAIBinder created = createBinder();
            binder = created;
        }
        AIBinder_Weak* fresh = AIBinder_Weak_new(binder.get());
        AIBinder_Weak_delete(weakBinder);
        weakBinder = fresh;
    }
    return binder;
}

// Client-side base of interface INTERFACE: a proxy over a binder, usually in another process.
// The binder reference is fixed for the proxy's life and only read, so a proxy may be used
// from any number of threads at once.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
  public:
    // Takes a strong reference of its own to `binder`'s binder (which may be null).
    explicit BpCInterface(const SpAIBinder& binder) : remoteBinder(binder) {}
    virtual ~BpCInterface() = default;

    // A new strong reference to the proxy's binder; none if the proxy has none.
    SpAIBinder asBinder() override { return remoteBinder; }
    bool isRemote() override { return AIBinder_isRemote(remoteBinder.get()); }
    // Has the remote write its state to `fd`; the runtime's status unchanged.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        const SpAIBinder binder = remoteBinder;
        return AIBinder_dump(binder.get(), fd, args, numArgs);
    }

  protected:
    const SpAIBinder remoteBinder;
};

}  // namespace ndk

#endif  // ANDROID_BINDER_INTERFACE_UTILS_H
