// The sample types of raw images and gradient files, each named by a file extension.
#pragma once

#include <Imath/half.h>

#include <string>

#include "support/file_extension.h"

// X(type) for every sample type, for explicit instantiations.
#define FOR_EACH_SAMPLE_TYPE(X) X(int) X(short) X(half) X(float) X(double)

// The type of a sample, as a value to pass to a generic lambda.
template <class Sample>
struct SampleTag {
  using Type = Sample;
};

// Calls visit(SampleTag<T>()) for the sample type T that `name` names, compared without regard to
// case (int: 32-bit integer, int16, half, float, double), and returns true; false for other names.
template <class Visit>
bool VisitSampleType(const std::string& name, Visit&& visit) {
  if (SameNoCase(name, "int")) return visit(SampleTag<int>()), true;
  if (SameNoCase(name, "int16")) return visit(SampleTag<short>()), true;
  if (SameNoCase(name, "half")) return visit(SampleTag<half>()), true;
  if (SameNoCase(name, "float")) return visit(SampleTag<float>()), true;
  if (SameNoCase(name, "double")) return visit(SampleTag<double>()), true;
  return false;
}

inline bool IsSampleType(const std::string& name) {
  return VisitSampleType(name, [](auto) {});
}
