// A test fixture run once with the four-wide kernels and once with the eight-wide ones, where the processor has them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "multigrid/vector_support.h"

// GetParam(): whether the eight-wide kernels are chosen; a processor without AVX2 and FMA skips them.
class KernelWidths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (ChooseEightWideKernels(GetParam()) != GetParam()) GTEST_SKIP() << "no AVX2 and FMA here";
  }
  void TearDown() override { ChooseEightWideKernels(true); }
};

inline std::string KernelWidthName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "eight_wide" : "four_wide";
}
