// Fuzz target of a program's entry: the input is its command line, tokens split at spaces, newlines and NULs.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_harness.h"

#if defined(FUZZ_RELUMINE)
#include "relumine/relumine_entry.h"
#define PROGRAM_ENTRY RelumineMain
#define PROGRAM_NAME "relumine"
#elif defined(FUZZ_PATCHMELD)
#include "patchmeld/patchmeld_entry.h"
#define PROGRAM_ENTRY PatchmeldMain
#define PROGRAM_NAME "patchmeld"
#else
#error "FUZZ_RELUMINE or FUZZ_PATCHMELD names the program under test"
#endif

// The sandbox starts empty, so every named input is missing: the run goes through the option
// table, the checks, the size and plan arithmetic and the choice of formats, and stops at the
// first file it needs. Whatever it created is removed before the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Sandbox();
  std::vector<std::string> tokens = fuzz::Tokens(data, size);
  fuzz::RunGuarded([&] { fuzz::RunEntry(PROGRAM_ENTRY, PROGRAM_NAME, tokens); });
  fuzz::ClearSandbox({});
  return 0;
}
