/*
 * Checks a single element size: one ELEM_DOUBLE element takes 8 bytes.
 */
#include "unitSupport.hpp"
#include <gtest/gtest.h>
TEST(Smoke, ElemSize) { EXPECT_EQ(Nalvex_ElemSize(ELEM_DOUBLE), 8); }
