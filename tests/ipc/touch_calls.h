// Checks of the touch operations that answer alike on every touch service of ipc_test_server.
#pragma once

#include <aidl/vendor/quelt/hardware/touch/IQueltTouch.h>
#include <gtest/gtest.h>

#include <string>

namespace ipc_test {

// A one-way write read back, touchNotifyClient, and the version and hash queries on `touch`.
inline void expectLastOperationsWork(aidl::vendor::quelt::hardware::touch::IQueltTouch* touch) {
    namespace aidl_touch = aidl::vendor::quelt::hardware::touch;
    std::string text;
    ASSERT_TRUE(touch->touchWriteNodeFileOneWay(8, 9, "one way").isOk());
    ASSERT_TRUE(touch->touchReadNodeFile(8, 9, &text).isOk());
    EXPECT_EQ(text, "one way");

    aidl_touch::QueltTouchInfo info;
    info.strValue = "abcd";
    info.longValue = 123456789012;
    info.intValue1 = 10;
    info.intValue2 = 20;
    info.intValue3 = 30;
    int32_t result = 0;
    ASSERT_TRUE(touch->touchNotifyClient(1, info, &result).isOk());
    EXPECT_EQ(result, 1 + 10 + 20 + 30 + 12 + 4);

    int32_t version = 0;
    ASSERT_TRUE(touch->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, aidl_touch::IQueltTouch::version);
    std::string hash;
    ASSERT_TRUE(touch->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, aidl_touch::IQueltTouch::hash);
}

}  // namespace ipc_test
