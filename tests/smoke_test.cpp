/*
 * Checks one command table lookup: 0x52 is classed as taking two operands.
 */
#include <gtest/gtest.h>

#include "vgm/CommandTable.h"

TEST(Smoke, OperandTable)
{
    EXPECT_EQ(chipcrush::vgm::operandClass(0x52), chipcrush::vgm::OperandClass::Two);
}
