// The sample types of gradient files, named by the files' extension, and the dispatch on them.
#pragma once

#include <Imath/half.h>

#include <string>

#include "image/sample_types.h"

// int16, int, half, float and double samples; none for any other extension.
enum class GradientSampleType { kNone, kInt16, kInt, kHalf, kFloat, kDouble };

// The type an extension names, compared without regard to case.
GradientSampleType GradientSampleTypeOf(const std::string& extension);

// "int16, int, half, float, double": for messages that must say what would have worked.
std::string SupportedGradientExtensions();

// visit(SampleTag<Sample>()) for the sample type `type` names; `type` must not be kNone.
template <class Visit>
auto VisitGradientSample(GradientSampleType type, Visit&& visit) {
  switch (type) {
    case GradientSampleType::kInt16:
      return visit(SampleTag<short>());
    case GradientSampleType::kInt:
      return visit(SampleTag<int>());
    case GradientSampleType::kHalf:
      return visit(SampleTag<half>());
    case GradientSampleType::kFloat:
      return visit(SampleTag<float>());
    case GradientSampleType::kDouble:
    default:
      return visit(SampleTag<double>());
  }
}

// The sample type that the two gradient paths name by their common extension. Otherwise prints
// one line on standard error and returns kNone: "Extensions on partials must be the same: %s is
// %s, %s is %s\n" when the extensions differ (case aside), "Unrecognized extension: %s in %s
// (supported: %s)\n" when they name no sample type.
GradientSampleType GradientPairSampleType(const std::string& xPath, const std::string& yPath);
