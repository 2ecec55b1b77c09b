// The sample types of gradient files, named by the files' extension, and the dispatch on them.
#include "image/gradient_sample_type.h"

#include <cstdio>

#include "support/file_extension.h"

namespace {

// Translates file extensions to gradient sample types through one table, which serves both the
// lookup and the list shown in messages, so the two stay in step. The pair check first requires
// both paths to carry the same extension and then looks that one up; either failure prints a line
// and yields kNone.
struct NamedSampleType {
  const char* extension;
  GradientSampleType type;
};

constexpr NamedSampleType kSampleTypes[] = {
    {"int16", GradientSampleType::kInt16}, {"int", GradientSampleType::kInt},       {"half", GradientSampleType::kHalf},
    {"float", GradientSampleType::kFloat}, {"double", GradientSampleType::kDouble},
};

}  // namespace

GradientSampleType GradientSampleTypeOf(const std::string& extension) {
  for (const NamedSampleType& named : kSampleTypes)
    if (SameNoCase(extension, named.extension)) return named.type;
  return GradientSampleType::kNone;
}

std::string SupportedGradientExtensions() {
  std::string list;
  // The separator is empty only before the first entry, so the list neither starts nor ends with a
  // comma.
  for (const NamedSampleType& named : kSampleTypes) list += (list.empty() ? "" : ", ") + std::string(named.extension);
  return list;
}

GradientSampleType GradientPairSampleType(const std::string& xPath, const std::string& yPath) {
  const std::string extensionX = GetFileExtension(xPath);
  const std::string extensionY = GetFileExtension(yPath);
  // Compared before the lookup, so int against float is reported as a mismatch although both are
  // known types. Once this passes, extensionX can stand for both files.
  if (!SameNoCase(extensionX, extensionY)) {
    fprintf(stderr, "Extensions on partials must be the same: %s is %s, %s is %s\n", xPath.c_str(),
            extensionX.c_str(), yPath.c_str(), extensionY.c_str());
    return GradientSampleType::kNone;
  }
  GradientSampleType type = GradientSampleTypeOf(extensionX);
  if (type == GradientSampleType::kNone)
    fprintf(stderr, "Unrecognized extension: %s in %s (supported: %s)\n", extensionX.c_str(), xPath.c_str(),
            SupportedGradientExtensions().c_str());
  return type;
}
