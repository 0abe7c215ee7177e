/*
 * Calls cef_execute_process with helper and browser command lines and checks that it returns 0 for
 * a helper and -1 for the browser. The parameterised cases also compare the process type the
 * application callback received and confirm that the reference passed in came back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_chromium/test_app.hpp"

namespace {

using engine_test::TestApp;

struct ProcessCase {
  const char* name;
  std::vector<std::string> argv;
  int result;
  // Null means no type switch was found; an empty string means a switch without a value, which
  // still marks a helper.
  std::optional<std::string> type;
};

class ExecuteProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ExecuteProcess, AppliesTheCallbackAndTellsHelpersFromTheBrowser) {
  const ProcessCase& c = GetParam();
  std::vector<char*> argv;
  // argv needs writable strings, so the case is copied, and the copy must outlive the call.
  std::vector<std::string> storage = c.argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const cef_main_args_t args{static_cast<int>(storage.size()), argv.data()};
  TestApp app;

  EXPECT_EQ(cef_execute_process(&args, app.give(), nullptr), c.result);

  ASSERT_EQ(app.types.size(), 1u);
  EXPECT_EQ(app.types[0], c.type);
  EXPECT_EQ(app.saw_type_switch[0], c.type.has_value());
  // The reference handed over is given back; only the test's own is left.
  EXPECT_EQ(app.app_refs, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteProcess,
    ::testing::Values(
        ProcessCase{"Renderer",
                    {"/opt/zarn/mervane-desktop", "--type=renderer", "--lang=en"},
                    0,
                    "renderer"},
        ProcessCase{"GpuProcess", {"mervane-desktop", "--type=gpu-process"}, 0, "gpu-process"},
        ProcessCase{"TypeWithoutValue", {"mervane-desktop", "--type"}, 0, ""},
        ProcessCase{"Browser", {"mervane-desktop", "--user-agent=Z"}, -1, std::nullopt},
        ProcessCase{"TypeAfterTerminatorIsAnArgument",
                    {"mervane-desktop", "--", "--type=x"},
                    -1,
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecuteProcessWithoutCallback, StillTellsTheProcessKind) {
  char program[] = "mervane-desktop";
  char type[] = "--type=utility";
  char* argv[] = {program, type, nullptr};
  const cef_main_args_t helper{2, argv};
  const cef_main_args_t browser{1, argv};
  // All its callbacks are null, even those for reference counting, so the engine has to check
  // before calling them.
  cef_app_t bare{};
  EXPECT_EQ(cef_execute_process(&helper, &bare, nullptr), 0);
  EXPECT_EQ(cef_execute_process(&browser, nullptr, nullptr), -1);
}

}  // namespace
