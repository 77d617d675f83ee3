// The shared object's dynamic symbol table: what it exports, that the dispatch function stays
// inside, and that it needs nothing but the binder runtime's C API and the C/C++ runtime.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One symbol line of nm's output, split by dynamicSymbols. The type keeps nm's one-letter code,
// which the export test uses to refuse unique symbols.
struct Symbol {
    std::string name;     // mangled, without version
    std::string version;  // empty when unversioned
    char type;
};

// Runs the command through the shell and collects its standard output. If no pipe can be opened
// the result is empty, and a nonzero exit status fails the test but still returns what was read.
// Each caller looks for something it requires in the output, so an empty result fails there too.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// The -D option selects the dynamic table and -P the portable format, one symbol per line with the
// name first and the type second. The filter chooses defined or undefined symbols. The path is put
// in single quotes for the shell, so it must not contain one itself.
std::vector<Symbol> dynamicSymbols(const std::string& library, const std::string& filter) {
    std::vector<Symbol> symbols;
    std::istringstream lines(
        run(std::string(QUELT_NM) + " -D -P " + filter + " '" + library + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, type;
        // Lines without a second field, or with one longer than a single letter, are not symbol
        // lines and are passed over.
        if (!(fields >> name >> type) || type.size() != 1) continue;
        Symbol symbol{name, "", type[0]};
        // Both "f@V2" and "f@@V2" become name "f" and version "V2": the first '@' ends the name,
        // and the version starts at the next character that is not '@'. A reference and a default
        // definition therefore compare equal.
        const size_t at = name.find('@');
        if (at != std::string::npos) {
            symbol.name = name.substr(0, at);
            symbol.version = name.substr(name.find_first_not_of('@', at));
        }
        symbols.push_back(symbol);
    }
    return symbols;
}

// Demangled, without parameter lists and ABI tags, e.g. "aidl::...::IQueltTouch::fromBinder".
std::string readable(const std::string& mangled) {
    int status = 0;
    // The demangler allocates the returned text with malloc, so it is freed below. On failure it
    // returns null, which free accepts, and the mangled name is kept.
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string text = status == 0 ? demangled : mangled;
    std::free(demangled);
    // Removes one tag per round until none is left. In "f[abi:v1](int)" the tag starts at 1 and
    // its ']' is at 8, so 8 characters go and "f(int)" remains.
    for (size_t tag; (tag = text.find("[abi:")) != std::string::npos;) {
        text.erase(tag, text.find(']', tag) - tag + 1);
    }
    // Cutting at the first parenthesis gives overloads, and the several symbols of one constructor
    // or destructor, the same text.
    const size_t params = text.find('(');
    if (params != std::string::npos) text.erase(params);
    return text;
}

// The trailing "::" stops a prefix match on a namespace that merely begins with the same letters.
const std::string kNamespace = "aidl::vendor::quelt::hardware::touch::";

// Builds the required names in the form that readable() returns, since the test compares the two
// as plain text.
std::set<std::string> expectedExports() {
    std::set<std::string> names;
    // Adds the class's vtable along with its members. Calling it twice for one class is harmless
    // because the set drops the repeated vtable name.
    const auto add = [&](const std::string& cls, std::initializer_list<const char*> members) {
        for (const char* m : members) names.insert(kNamespace + cls + "::" + m);
        names.insert("vtable for " + kNamespace + cls);
    };
    const std::initializer_list<const char*> operations = {
        "initialize",         "isTouchNodeSupport",  "touchReadNodeFile",
        "touchWriteNodeFile", "touchWriteBtInfo",    "touchWriteNodeFileOneWay",
        "touchNotifyClient",  "getInterfaceVersion", "getInterfaceHash"};
    add("IQueltTouch", {"IQueltTouch", "~IQueltTouch", "descriptor", "hash", "transactionCodeNames",
                        "fromBinder", "writeToParcel", "readFromParcel"});
    // A guard variable is the flag that makes an initializer run once. It has a symbol of its own,
    // so listing the hash member does not cover it.
    names.insert("guard variable for " + kNamespace + "IQueltTouch::hash");
    add("IQueltTouchDefault", operations);
    add("IQueltTouchDefault", {"asBinder", "isRemote"});
    add("BnQueltTouch", {"BnQueltTouch", "~BnQueltTouch", "getInterfaceVersion", "getInterfaceHash",
                         "createBinder"});
    add("BpQueltTouch", operations);
    add("BpQueltTouch", {"BpQueltTouch", "~BpQueltTouch"});
    // The record's members are inserted directly because add() would also demand a vtable for it.
    names.insert(kNamespace + "QueltTouchInfo::descriptor");
    names.insert(kNamespace + "QueltTouchInfo::writeToParcel");
    names.insert(kNamespace + "QueltTouchInfo::readFromParcel");
    return names;
}

// A text shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(SharedObject, IsNamedAfterTheInterfaceAndItsVersion) {
    // The file is its SONAME; consumers link the unversioned name, a link to it.
    const std::string path = QUELT_TOUCH_LIBRARY;
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "vendor.quelt.hardware.touch-V2-ndk.so.2");
    const std::string dynamic = run(std::string(QUELT_READELF) + " -d '" + path + "'");
    EXPECT_NE(dynamic.find("Library soname: [vendor.quelt.hardware.touch-V2-ndk.so.2]"),
              std::string::npos);

    // Linked against the binder runtime and the C/C++ runtime only.
    const std::set<std::string> allowed = {"libbinder_ndk.so.1", "libstdc++.so.6", "libm.so.6",
                                           "libgcc_s.so.1", "libc.so.6"};
    std::istringstream lines(dynamic);
    std::string line;
    bool needsRuntime = false;
    while (std::getline(lines, line)) {
        const size_t open = line.find("Shared library: [");
        if (open == std::string::npos) continue;
        const std::string needed = line.substr(open + 17, line.find(']', open) - open - 17);
        // The dynamic loader's name depends on the architecture.
        if (startsWith(needed, "ld-linux-")) continue;
        EXPECT_EQ(allowed.count(needed), 1u) << needed;
        needsRuntime = needsRuntime || needed == "libbinder_ndk.so.1";
    }
    EXPECT_TRUE(needsRuntime);
}

TEST(SharedObject, ExportsTheInterfaceAndNothingElse) {
    std::set<std::string> exported;
    for (const Symbol& s : dynamicSymbols(QUELT_TOUCH_LIBRARY, "--defined-only")) {
        const std::string name = readable(s.name);
        exported.insert(name);
        EXPECT_TRUE(startsWith(name, kNamespace) || startsWith(name, "vtable for " + kNamespace) ||
                    startsWith(name, "guard variable for " + kNamespace))
            << name;
        // These two names would lie inside the namespace and pass the prefix check above, so they
        // are refused separately.
        EXPECT_EQ(name.find("onTransact"), std::string::npos) << name;
        EXPECT_EQ(name.find("binderClass"), std::string::npos) << name;
        // A unique symbol (nm's 'u') would keep the library loaded after dlclose.
        EXPECT_NE(s.type, 'u') << name;
    }
    for (const std::string& name : expectedExports()) {
        EXPECT_EQ(exported.count(name), 1u) << "not exported: " << name;
    }
}

TEST(SharedObject, NeedsOnlyTheRuntimesCApiAndTheCAndCxxRuntimes) {
    std::set<std::string> runtimeApi;
    for (const Symbol& s : dynamicSymbols(BINDER_NDK_LIBRARY, "--defined-only")) {
        // Name and version form one key, so a reference is only satisfied by a definition under
        // the same version.
        runtimeApi.insert(s.name + "@" + s.version);
    }
    // The underscore is part of each prefix: "GLIBCXX_3.4" does not start with "GLIBC_" and needs
    // its own entry.
    const std::vector<std::string> runtimeVersions = {"GLIBC_", "GLIBCXX_", "CXXABI_", "GCC_"};
    // Weak hooks the C runtime's start files refer to; sanitizer runtimes are bound from the
    // executable at load time.
    const std::vector<std::string> unversionedAllowed = {
        "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__gmon_start__"};
    int fromRuntimeApi = 0;
    for (const Symbol& s : dynamicSymbols(QUELT_TOUCH_LIBRARY, "--undefined-only")) {
        SCOPED_TRACE(s.name + "@" + s.version);
        if (startsWith(s.version, "LIBBINDER_NDK")) {
            // The host-only version shares the prefix tested above, so it has to be excluded by
            // its full name.
            EXPECT_NE(s.version, "LIBBINDER_NDK_HOST") << "host-only call in the library";
            EXPECT_EQ(runtimeApi.count(s.name + "@" + s.version), 1u);
            // A mangled C++ name starts with "_Z", so this check rejects calls into a C++
            // interface.
            EXPECT_EQ(s.name.compare(0, 1, "A"), 0) << "not a C API name";
            ++fromRuntimeApi;
            continue;
        }
        if (!s.version.empty()) {
            bool known = false;
            for (const std::string& v : runtimeVersions) known = known || startsWith(s.version, v);
            EXPECT_TRUE(known);
            continue;
        }
        bool allowed = false;
        for (const std::string& n : unversionedAllowed) allowed = allowed || s.name == n;
#if QUELT_SANITIZED
        for (const char* prefix : {"__asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__lsan_"}) {
            allowed = allowed || startsWith(s.name, prefix);
        }
#endif
        EXPECT_TRUE(allowed) << "unversioned undefined symbol";
    }
    // Without this, a table in which no binder call was recognised would pass the loop.
    EXPECT_GT(fromRuntimeApi, 0);
}

}  // namespace
