// The interface's identity and its default implementation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "touch_test_support.h"

namespace touch_test {
namespace {

// Compares the interface's constants with literals spelled out here, so that a change made only in
// the interface class is noticed. The tests on IQueltTouchDefault call it directly through an
// IQueltTouch pointer, without parcels or a proxy. They preset the output variables with
// recognisable values, which shows afterwards whether a call wrote to them.
TEST(Contract, IdentityConstants) {
    EXPECT_STREQ(IQueltTouch::descriptor, "vendor.quelt.hardware.touch.IQueltTouch");
    EXPECT_EQ(IQueltTouch::version, 2);
    EXPECT_EQ(IQueltTouch::hash, "7e3f19c4d05a82b6e1f4097c3ad85e62b1094fd7");
    ASSERT_EQ(IQueltTouch::hash.size(), 40u);
    for (const char c : IQueltTouch::hash) {
        // The cast is needed because isdigit is undefined for a negative char. Upper-case hex
        // digits fail the check.
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << c;
    }
}

TEST(Contract, TransactionCodesAndNames) {
    // The order matters: the entry at index i must have code i + 1 and the name at index i. So
    // initialize is index 0 and code 1, touchNotifyClient index 6 and code 7.
    const std::vector<std::pair<transaction_code_t, const char*>> codes = {
        {IQueltTouch::TRANSACTION_initialize, "initialize"},
        {IQueltTouch::TRANSACTION_isTouchNodeSupport, "isTouchNodeSupport"},
        {IQueltTouch::TRANSACTION_touchReadNodeFile, "touchReadNodeFile"},
        {IQueltTouch::TRANSACTION_touchWriteNodeFile, "touchWriteNodeFile"},
        {IQueltTouch::TRANSACTION_touchWriteBtInfo, "touchWriteBtInfo"},
        {IQueltTouch::TRANSACTION_touchWriteNodeFileOneWay, "touchWriteNodeFileOneWay"},
        {IQueltTouch::TRANSACTION_touchNotifyClient, "touchNotifyClient"},
    };
    // Both sizes are asserted, not just expected, because the loop below indexes
    // transactionCodeNames up to codes.size().
    ASSERT_EQ(IQueltTouch::kTransactionCodeNameCount, codes.size());
    ASSERT_EQ(std::size(IQueltTouch::transactionCodeNames), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(codes[i].first, i + 1);
        EXPECT_STREQ(IQueltTouch::transactionCodeNames[i], codes[i].second);
    }
    // 16777215 is 0xFFFFFF, the last code of binder's call range; the hash code is the one just
    // below it.
    EXPECT_EQ(IQueltTouch::TRANSACTION_getInterfaceVersion, 16777215u);
    EXPECT_EQ(IQueltTouch::TRANSACTION_getInterfaceHash, 16777214u);
}

TEST(DefaultImplementation, AnswersEveryTouchOperationAsUnknown) {
    const std::shared_ptr<IQueltTouch> impl = ndk::SharedRefBase::make<IQueltTouchDefault>();
    // Sentinels: the operations below must fail without writing to their outputs, so both values
    // are checked again after the loop.
    int32_t i = 77;
    std::string s = "kept";
    const std::vector<std::pair<const char*, std::function<ndk::ScopedAStatus()>>> calls = {
        {"initialize", [&] { return impl->initialize(&i); }},
        {"isTouchNodeSupport", [&] { return impl->isTouchNodeSupport(1, 2, &i); }},
        {"touchReadNodeFile", [&] { return impl->touchReadNodeFile(1, 2, &s); }},
        {"touchWriteNodeFile", [&] { return impl->touchWriteNodeFile(1, 2, "d", &i); }},
        {"touchWriteBtInfo", [&] { return impl->touchWriteBtInfo(1, 2, "d", &i); }},
        {"touchWriteNodeFileOneWay", [&] { return impl->touchWriteNodeFileOneWay(1, 2, "d"); }},
        {"touchNotifyClient", [&] { return impl->touchNotifyClient(1, QueltTouchInfo{}, &i); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const ndk::ScopedAStatus status = call();
        EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
        EXPECT_EQ(status.getStatus(), STATUS_UNKNOWN_TRANSACTION);
    }
    EXPECT_EQ(i, 77);
    EXPECT_EQ(s, "kept");
}

TEST(DefaultImplementation, KnowsNoVersionAndHasNoBinder) {
    const std::shared_ptr<IQueltTouch> impl = ndk::SharedRefBase::make<IQueltTouchDefault>();
    // Unlike the touch operations, these two queries succeed and overwrite their outputs, so the
    // preset 5 must become 0.
    int32_t version = 5;
    EXPECT_TRUE(impl->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 0);
    std::string hash = "something";
    EXPECT_TRUE(impl->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, "");
    EXPECT_EQ(impl->asBinder().get(), nullptr);
    EXPECT_FALSE(impl->isRemote());
    EXPECT_EQ(impl->dump(1, nullptr, 0), STATUS_OK);
    EXPECT_EQ(impl->handleShellCommand(0, 1, 2, nullptr, 0), STATUS_OK);
}

}  // namespace
}  // namespace touch_test
