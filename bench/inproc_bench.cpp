// Group 1: each operation through the proxy on a service binder of this process, against
// its floor: the same arguments written into a byte buffer and read back by hand, then the
// same virtual call on the implementation.
#include <aidl/vendor/quelt/hardware/touch/BpQueltTouch.h>
#include <android/binder_parcel.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_touch.h"
#include "hand_buffer.h"
#include "harness.h"

namespace {

using aidl::vendor::quelt::hardware::touch::BpQueltTouch;
using aidl::vendor::quelt::hardware::touch::IQueltTouch;
using aidl::vendor::quelt::hardware::touch::QueltTouchInfo;
using benchmark::State;
using qbench::HandBuffer;
using qbench::sampleInfo;

constexpr int32_t kArg1 = 0x1234;
constexpr int32_t kArg2 = 0x0f0f;

// Both pointers lead to one implementation object: baselines call `impl` directly, and `proxy`
// reaches it through its binder.
struct Rig {
    std::shared_ptr<qbench::BenchTouch> impl;
    std::shared_ptr<IQueltTouch> proxy;
};

// Built on first use, that is inside the first benchmark, and kept to the end.
Rig& rig() {
    // A function-local static is initialized once, even if several threads arrive together, so
    // later benchmarks share this object and whatever the proxy has cached.
    static Rig r = [] {
        Rig x;
        x.impl = ndk::SharedRefBase::make<qbench::BenchTouch>();
        // The proxy class is constructed directly on the local binder, so that calls go through
        // its code although the implementation lives in this process.
        x.proxy = ndk::SharedRefBase::make<BpQueltTouch>(x.impl->asBinder());
        return x;
    }();
    return r;
}

// The implementation behind a pointer the compiler cannot see through, so the baseline
// pays the virtual call that dispatch pays.
IQueltTouch* volatile implSlot = nullptr;
// The store and the load of a volatile pointer must both happen, so the compiler cannot conclude
// that the result is a BenchTouch and inline its methods. Benchmarks call this once before their
// loop, which keeps the volatile access out of the timing.
IQueltTouch* opaqueImpl() {
    implSlot = rig().impl.get();
    return implSlot;
}

// Callers write `return void(fail(...))`, which drops the result and leaves a void benchmark body
// in one statement. Returning at once matters, since the loop must not go on after SkipWithError.
bool fail(State& state, const char* what) {
    state.SkipWithError(what);
    return false;
}

// The order of the fields here has to match getInfo, because the buffer is read back by position
// with no tags to tell fields apart.
void putInfo(HandBuffer& b, const QueltTouchInfo& info) {
    // The size word is written last on the wire too; here its value does not matter.
    b.putInt32(0);
    b.putString(info.strValue);
    b.putInt64(info.longValue);
    b.putInt32(info.intValue1);
    b.putInt32(info.intValue2);
    b.putInt32(info.intValue3);
}

void getInfo(HandBuffer& b, QueltTouchInfo* info) {
    // Steps over the placeholder size word that putInfo wrote; without this read each later field
    // would be taken from the wrong place.
    b.getInt32();
    b.getString(&info->strValue);
    info->longValue = b.getInt64();
    info->intValue1 = b.getInt32();
    info->intValue2 = b.getInt32();
    info->intValue3 = b.getInt32();
}

// A node operation's request through the hand buffer and back, as the baselines carry it.
void carryNodeArgs(HandBuffer& b, int32_t arg1, int32_t arg2, int32_t* a1, int32_t* a2) {
    // One buffer serves all iterations of a benchmark, so it is cleared before the writes and
    // rewound before the reads. The implementation is then called with the values read back, not
    // with the originals.
    b.clear();
    b.putInt32(arg1);
    b.putInt32(arg2);
    b.rewind();
    *a1 = b.getInt32();
    *a2 = b.getInt32();
}

// The same round trip with a string after the two integers. The string comes back in `*d`, which
// the callers keep outside their loops and pass on to the implementation.
void carryNodeWriteArgs(HandBuffer& b, int32_t arg1, int32_t arg2, const std::string& data,
                        int32_t* a1, int32_t* a2, std::string* d) {
    b.clear();
    b.putInt32(arg1);
    b.putInt32(arg2);
    b.putString(data);
    b.rewind();
    *a1 = b.getInt32();
    *a2 = b.getInt32();
    b.getString(d);
}

// Registers the baseline of `op`, then the measured way ("proxy/op" unless `subject` says
// otherwise), compared with it.
void pair(const std::string& op, std::function<void(State&)> baseline,
          std::function<void(State&)> measured, qbench::Target target = {},
          const std::string& subject = "proxy") {
    // The comparison finds its two rows by name, so the strings must be built alike in all three
    // calls. For "initialize" they are "baseline/initialize" and "proxy/initialize". A default
    // Target sets no limit on the ratio.
    qbench::add("baseline/" + op, std::move(baseline));
    qbench::add(subject + "/" + op, std::move(measured));
    qbench::compare(subject + "/" + op, "baseline/" + op, qbench::Figure::kTime, target);
}

void registerAll() {
    // With no arguments to carry, the baseline is the virtual call alone. The proxy may take up to
    // three times as long: 60 ns against a baseline of 20 ns would still meet the target.
    pair(
        "initialize",
        [](State& s) {
            IQueltTouch* impl = opaqueImpl();
            int32_t r = 0;
            for (auto _ : s) {
                if (!impl->initialize(&r).isOk() || r != 1) return void(fail(s, "wrong answer"));
            }
        },
        [](State& s) {
            IQueltTouch& p = *rig().proxy;
            int32_t r = 0;
            for (auto _ : s) {
                if (!p.initialize(&r).isOk() || r != 1) return void(fail(s, "wrong answer"));
            }
        },
        qbench::atMost(3));

    pair(
        "isTouchNodeSupport",
        [](State& s) {
            IQueltTouch* impl = opaqueImpl();
            HandBuffer b;
            int32_t r = 0;
            for (auto _ : s) {
                int32_t a1 = 0;
                int32_t a2 = 0;
                // Only the request goes through the hand buffer. The implementation writes its
                // answer straight into `r`, here and in the other baselines.
                carryNodeArgs(b, kArg1, kArg2, &a1, &a2);
                if (!impl->isTouchNodeSupport(a1, a2, &r).isOk() ||
                    r != qbench::supportAnswer(kArg1, kArg2)) {
                    return void(fail(s, "wrong answer"));
                }
            }
        },
        [](State& s) {
            IQueltTouch& p = *rig().proxy;
            int32_t r = 0;
            for (auto _ : s) {
                if (!p.isTouchNodeSupport(kArg1, kArg2, &r).isOk() ||
                    r != qbench::supportAnswer(kArg1, kArg2)) {
                    return void(fail(s, "wrong answer"));
                }
            }
        });

    // The sizes run from an empty string, which shows the fixed cost of a string operation, up to
    // 4096 bytes. `n` and `data` are captured by value, since the benchmarks run after this loop
    // has ended.
    for (int32_t n : {0, 64, 4096}) {
        std::string sz = "/" + std::to_string(n);
        std::string data(static_cast<size_t>(n), 'w');

        pair(
            "touchReadNodeFile" + sz,
            [n](State& s) {
                IQueltTouch* impl = opaqueImpl();
                HandBuffer b;
                std::string r;
                for (auto _ : s) {
                    int32_t a1 = 0;
                    int32_t a2 = 0;
                    // The second argument is the number of bytes wanted back: with `n` at 64 the
                    // reply has to be a string of 64 characters, which the size check confirms.
                    carryNodeArgs(b, kArg1, n, &a1, &a2);
                    if (!impl->touchReadNodeFile(a1, a2, &r).isOk() ||
                        r.size() != static_cast<size_t>(n)) {
                        return void(fail(s, "wrong answer"));
                    }
                }
            },
            [n](State& s) {
                IQueltTouch& p = *rig().proxy;
                std::string r;
                for (auto _ : s) {
                    if (!p.touchReadNodeFile(kArg1, n, &r).isOk() ||
                        r.size() != static_cast<size_t>(n)) {
                        return void(fail(s, "wrong answer"));
                    }
                }
            });

        // touchWriteNodeFile and touchWriteBtInfo have one shape; a member pointer keeps
        // the two loops one.
        using WriteOp =
            ndk::ScopedAStatus (IQueltTouch::*)(int32_t, int32_t, const std::string&, int32_t*);
        struct Named {
            const char* name;
            WriteOp op;
        };
        for (Named w : {Named{"touchWriteNodeFile", &IQueltTouch::touchWriteNodeFile},
                        Named{"touchWriteBtInfo", &IQueltTouch::touchWriteBtInfo}}) {
            WriteOp op = w.op;
            // Of these six pairs, only touchWriteNodeFile with 64 bytes gets a limit, three times
            // its baseline. The name is turned into a std::string for that test because comparing
            // two const char* would compare addresses.
            pair(
                w.name + sz,
                [op, data](State& s) {
                    IQueltTouch* impl = opaqueImpl();
                    HandBuffer b;
                    std::string d;
                    int32_t r = 0;
                    for (auto _ : s) {
                        int32_t a1 = 0;
                        int32_t a2 = 0;
                        carryNodeWriteArgs(b, kArg1, kArg2, data, &a1, &a2, &d);
                        if (!(impl->*op)(a1, a2, d, &r).isOk() ||
                            r != static_cast<int32_t>(data.size())) {
                            return void(fail(s, "wrong answer"));
                        }
                    }
                },
                [op, data](State& s) {
                    IQueltTouch& p = *rig().proxy;
                    int32_t r = 0;
                    for (auto _ : s) {
                        // A call through a pointer to a virtual member still dispatches on the
                        // object, so the same `op` runs the proxy's override here and the
                        // implementation's in the baseline.
                        if (!(p.*op)(kArg1, kArg2, data, &r).isOk() ||
                            r != static_cast<int32_t>(data.size())) {
                            return void(fail(s, "wrong answer"));
                        }
                    }
                },
                std::string(w.name) == "touchWriteNodeFile" && n == 64 ? qbench::atMost(3)
                                                                       : qbench::Target{});
        }

        pair(
            "touchWriteNodeFileOneWay" + sz,
            [data](State& s) {
                IQueltTouch* impl = opaqueImpl();
                HandBuffer b;
                std::string d;
                for (auto _ : s) {
                    int32_t a1 = 0;
                    int32_t a2 = 0;
                    carryNodeWriteArgs(b, kArg1, kArg2, data, &a1, &a2, &d);
                    // This operation has no answer parameter, so the status is all that can be
                    // checked.
                    if (!impl->touchWriteNodeFileOneWay(a1, a2, d).isOk()) {
                        return void(fail(s, "wrong answer"));
                    }
                }
            },
            [data](State& s) {
                IQueltTouch& p = *rig().proxy;
                for (auto _ : s) {
                    if (!p.touchWriteNodeFileOneWay(kArg1, kArg2, data).isOk()) {
                        return void(fail(s, "wrong answer"));
                    }
                }
            });
    }

    pair(
        "touchNotifyClient",
        [](State& s) {
            IQueltTouch* impl = opaqueImpl();
            const QueltTouchInfo info = sampleInfo();
            HandBuffer b;
            int32_t r = 0;
            for (auto _ : s) {
                b.clear();
                b.putInt32(kArg1);
                // The request is laid out as the integer, a presence word and then the record. The
                // reads below must follow the same order, including the one that drops the
                // presence word.
                b.putInt32(1);  // the record is present
                putInfo(b, info);
                b.rewind();
                int32_t a1 = b.getInt32();
                b.getInt32();
                // Constructed afresh in each iteration, so building and destroying the record is
                // part of this baseline's time, unlike in the record-only pair at the end.
                QueltTouchInfo got;
                getInfo(b, &got);
                // The expected answer combines the plain argument with a field of the record, so
                // it comes out right only if both arrived: with intValue1 at 5 it would be 4660 +
                // 5 = 4665.
                if (!impl->touchNotifyClient(a1, got, &r).isOk() || r != kArg1 + info.intValue1) {
                    return void(fail(s, "wrong answer"));
                }
            }
        },
        [](State& s) {
            IQueltTouch& p = *rig().proxy;
            const QueltTouchInfo info = sampleInfo();
            int32_t r = 0;
            for (auto _ : s) {
                if (!p.touchNotifyClient(kArg1, info, &r).isOk() || r != kArg1 + info.intValue1) {
                    return void(fail(s, "wrong answer"));
                }
            }
        });

    // The proxy answers both queries from its cache after the first one; the service base
    // answers them from constants. Neither side has arguments to carry.
    pair(
        "getInterfaceVersion",
        [](State& s) {
            IQueltTouch* impl = opaqueImpl();
            int32_t r = 0;
            for (auto _ : s) {
                if (!impl->getInterfaceVersion(&r).isOk() || r != IQueltTouch::version) {
                    return void(fail(s, "wrong answer"));
                }
            }
        },
        [](State& s) {
            // The proxy belongs to the shared rig, so its cache outlives one run of this body: at
            // most the first iteration of the first run pays for a real query.
            IQueltTouch& p = *rig().proxy;
            int32_t r = 0;
            for (auto _ : s) {
                if (!p.getInterfaceVersion(&r).isOk() || r != IQueltTouch::version) {
                    return void(fail(s, "wrong answer"));
                }
            }
        });
    pair(
        "getInterfaceHash",
        [](State& s) {
            IQueltTouch* impl = opaqueImpl();
            std::string r;
            for (auto _ : s) {
                // Comparing the whole hash string is part of the timed loop, but both sides do it,
                // so it adds the same work to each.
                if (!impl->getInterfaceHash(&r).isOk() || r != IQueltTouch::hash) {
                    return void(fail(s, "wrong answer"));
                }
            }
        },
        [](State& s) {
            IQueltTouch& p = *rig().proxy;
            std::string r;
            for (auto _ : s) {
                if (!p.getInterfaceHash(&r).isOk() || r != IQueltTouch::hash) {
                    return void(fail(s, "wrong answer"));
                }
            }
        });

    // The record alone: written and read back, by hand and through a parcel.
    pair(
        "QueltTouchInfo",
        [](State& s) {
            const QueltTouchInfo info = sampleInfo();
            HandBuffer b;
            QueltTouchInfo got;
            for (auto _ : s) {
                b.clear();
                putInfo(b, info);
                b.rewind();
                getInfo(b, &got);
                // The last field stands in for the whole record: if an earlier field were read
                // with the wrong length, this one would be read from the wrong place.
                if (got.intValue3 != info.intValue3) return void(fail(s, "wrong record"));
            }
        },
        [](State& s) {
            const QueltTouchInfo info = sampleInfo();
            // One parcel serves the whole run and is owned by hand, so both ways out of this body
            // have to delete it.
            AParcel* parcel = AParcel_create();
            QueltTouchInfo got;
            for (auto _ : s) {
                // Empties the parcel, so that the record is written at the start each time and the
                // data does not grow with the iterations.
                AParcel_reset(parcel);
                // The steps depend on their order: writing leaves the position after the record,
                // so it must go back to 0 before the read. The first step that fails stops the
                // chain and ends the benchmark.
                if (info.writeToParcel(parcel) != STATUS_OK ||
                    AParcel_setDataPosition(parcel, 0) != STATUS_OK ||
                    got.readFromParcel(parcel) != STATUS_OK || got.intValue3 != info.intValue3) {
                    AParcel_delete(parcel);
                    return void(fail(s, "wrong record"));
                }
            }
            AParcel_delete(parcel);
        },
        {}, "parcel");
}

}  // namespace

int main(int argc, char** argv) {
    // Registration only stores the benchmark bodies. The implementation and the proxy come into
    // being when the first body that needs them runs.
    registerAll();
    return qbench::runMain(argc, argv, "inproc");
}
