// Membership of the module-code families, one table per purpose.
#include "Src/J2534/ModuleCodes.h"

#include <gtest/gtest.h>

#include <set>

namespace pelloran32 {
namespace {

// One row of the table: a predicate and the complete set of codes it must accept. Every other code
// from 0 to 255 must be refused.
struct FamilyCase {
    const char* name;
    bool (*predicate)(uint8_t);
    std::set<int> members;
};

TEST(ModuleCodes, EachFamilyHasExactlyItsMembers) {
    const FamilyCase cases[] = {
        {"J1850 codec", &IsJ1850CodecFamily, {1, 2}},
        {"CAN codec", &IsCanCodecFamily, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 27, 251, 252, 253, 254}},
        {"K-line codec", &IsKLineCodecFamily, {15, 16, 25, 26}},
        {"UART codec", &IsUartCodecFamily, {21, 24}},
        {"K-line connect", &IsKLineConnectChannel, {15, 16, 26}},
        {"BUS_ON", &AcceptsBusOn, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 251, 252, 253, 254}},
    };
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
        // Code 27, for example, must pass as CAN codec yet fail BUS_ON.
        for (int code = 0; code <= 255; ++code)
            EXPECT_EQ(c.predicate(static_cast<uint8_t>(code)), c.members.count(code) == 1) << code;
    }
}

}  // namespace
}  // namespace pelloran32
