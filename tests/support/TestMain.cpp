/*
 * Calls EnterPrivateNetwork before GoogleTest reads its arguments or runs a test.
 */
#include <gtest/gtest.h>

#include "tests/support/PrivateNetwork.h"

int main(int argc, char** argv) {
    testsupport::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
