// The rules both tools share: how --instance becomes a service name, and status text.
#include <gtest/gtest.h>

#include <string>

#include "tool_support.h"

namespace {

using quelt::tools::serviceName;

TEST(ServiceNameTest, BareNamesGetTheDescriptorAndFullNamesAreKept) {
    const std::string d = "vendor.quelt.hardware.touch.IQueltTouch";
    const struct {
        std::string instance, want;
    } cases[] = {
        {"default", d + "/default"},
        {"a/b", d + "/a/b"},  // a '/' alone does not make a name full
        {d + "/default", d + "/default"},
        {d + "/a/b", d + "/a/b"},
        {d + "/", d + "/"},
        {d, d + "/" + d},                  // the descriptor without '/' is a bare name
        {d + "x/y", d + "/" + d + "x/y"},  // a longer descriptor is another interface
        {"other.IFoo/default", d + "/other.IFoo/default"},
        {"/default", d + "//default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(serviceName(c.instance), c.want);
        EXPECT_EQ(serviceName(serviceName(c.instance)), c.want) << "not stable";
    }
}

TEST(DescribeTest, StatusesAreNamedAsTheClientPrintsThem) {
    EXPECT_EQ(quelt::tools::describeException(EX_ILLEGAL_STATE).rfind("EX_ILLEGAL_STATE (-5)", 0),
              0u);
    EXPECT_NE(quelt::tools::describeStatus(STATUS_DEAD_OBJECT).find("STATUS_DEAD_OBJECT"),
              std::string::npos);
}

}  // namespace
