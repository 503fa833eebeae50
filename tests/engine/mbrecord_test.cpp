// The macroblock record and the slice clone of the pipelined decoder, on made-up contexts.
#include <gtest/gtest.h>

#include "mbrecord_shim.h"

TEST(MbRecord, SaveRestoreAndClone) {
    const char* failed = nullptr;
    EXPECT_EQ(vt_mbrecord_checks(&failed), 0) << failed;
}
