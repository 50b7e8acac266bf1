#include <gtest/gtest.h>

#include "driver/CommandTable.h"

TEST(Smoke, OperandTable)
{
    EXPECT_EQ(chipcrush::vgm::operandClass(0x52), chipcrush::vgm::OperandClass::Two);
}
