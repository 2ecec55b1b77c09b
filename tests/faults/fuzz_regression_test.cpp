// Inputs that once crashed a fuzz target, replayed through the programs: each must end with a reason.
#include <gtest/gtest.h>

#include "faults/fault_test_support.h"

namespace {

using faults::TempDirectory;

// Beside this folder: tests/fuzz_regressions/<kind>/<file>.
const std::string kRegressions = [] {
  std::string source = __FILE__;
  return source.substr(0, source.rfind('/')) + "/../fuzz_regressions";
}();

struct Regression {
  std::string kind;  // the fuzz target's folder: a reader's extension or a command line or list
  std::string file;
};

std::vector<Regression> AllRegressions() {
  std::vector<Regression> all;
  for (const std::string& kind : faults::ListDirectory(kRegressions))
    for (const std::string& file : faults::ListDirectory(kRegressions + "/" + kind)) all.push_back({kind, file});
  return all;
}

// The command-line targets split their input at spaces, newlines and NULs and keep every path
// inside their directory.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text) {
    if (c == '\0' || c == '\n' || c == ' ') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c == '/' ? '_' : c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

// The small composite of the list targets: three inputs of different sizes and types, and
// labels that name each of them and one index beyond.
void WriteComposite(const TempDirectory& files) {
  faults::WriteRawImage<int16_t>(files / "labels.int16", 7, 5, [](int x, int y, int) { return (x + 2 * y) % 4; });
  faults::WriteRawImage<float>(files / "a.float", 5, 4, [](int x, int y, int c) { return 10.0 * x + y + c; });
  faults::WriteRawImage<int32_t>(files / "b.int", 3, 6, [](int x, int y, int c) { return 200 - 7 * x - y - c; });
  faults::WriteRawImage<float>(files / "c.float", 8, 2, [](int x, int, int c) { return 0.5 * x + c; });
  faults::WriteFile(files / "fixed_list.txt", "a.float b.int\nc.float\n");
}

class FuzzRegression : public testing::TestWithParam<Regression> {};

TEST_P(FuzzRegression, EndsWithAReasonAndNoSanitizerReport) {
  const Regression& regression = GetParam();
  std::string contents = faults::ReadFile(kRegressions + "/" + regression.kind + "/" + regression.file);
  TempDirectory files;
  faults::RunOptions options;
  options.directory = files.path();
  // Several inputs claim more memory than any machine has; the refusal must come from the code's
  // own check of the allocation, which a sanitizer build would otherwise pre-empt.
  options.allocatorMayReturnNull = true;
  std::string program = PATCHMELD_PATH;
  std::vector<std::string> arguments;
  if (regression.kind == "relumine_options") {
    program = RELUMINE_PATH;
    arguments = Tokens(contents);
  } else if (regression.kind == "patchmeld_options") {
    arguments = Tokens(contents);
  } else if (regression.kind == "image_list" || regression.kind == "position_list") {
    WriteComposite(files);
    for (char& c : contents)
      if (c == '/') c = '_';
    bool list = regression.kind == "image_list";
    faults::WriteFile(files / (list ? "list.txt" : "positions.txt"), contents);
    arguments = {"--in", list ? "list.txt" : "fixed_list.txt", "--labels", "labels.int16", "--outX", "gx.half",
                 "--outY", "gy.half"};
    if (!list) arguments.insert(arguments.end(), {"--positions", "positions.txt", "--hFill"});
  } else {
    // A reader's input serves both as the label image and as the one input of the list.
    std::string image = "input." + regression.kind;
    faults::WriteFile(files / image, contents);
    faults::WriteFile(files / "list.txt", image);
    arguments = {"--in", "list.txt", "--labels", image, "--outX", "gx.float", "--outY", "gy.float"};
  }
  faults::RunResult result = faults::RunProgram(program, arguments, options);
  EXPECT_EQ(result.signal, 0) << result.err;
  EXPECT_LE(result.status, 1) << result.err;
  for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
    EXPECT_EQ(result.err.find(report), std::string::npos) << result.err;
  if (result.status == 1) {
    EXPECT_TRUE(!result.err.empty() || result.out.find("Usage") != std::string::npos)
        << "refused without saying why";
  }
  // A small hostile file must not make the program take a machine's worth of memory first.
  EXPECT_LT(result.peakKilobytes, 1 << 20) << "peak resident size in KB";
  EXPECT_EQ(faults::Leftovers(files.path()), std::set<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, testing::ValuesIn(AllRegressions()),
                         [](const testing::TestParamInfo<Regression>& info) {
                           std::string name = info.param.kind + "_" + info.param.file;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
