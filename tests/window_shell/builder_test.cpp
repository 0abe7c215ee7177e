// The application builder, the window builder and the browser-process handler over the
// recording engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_engine/fake_engine.hpp"
#include "platform/window_shell/window_shell.hpp"

namespace ws = window_shell;

namespace {

// The runtime and its context get the sender of one queue, so what the context raises comes out of
// the runtime's receiver. No engine is started and the task runner is null, which is enough for
// building an app; the tests that use this never run the loop.
ws::Runtime bare_runtime() {
  auto [sender, receiver] = ws::make_event_queue();
  return ws::Runtime{sender, receiver, std::this_thread::get_id(),
                     std::make_shared<ws::RuntimeContext>(sender), nullptr};
}

ws::Context context_named(std::string identifier) {
  ws::Context context;
  context.config.identifier = std::move(identifier);
  return context;
}

// A type local to these tests, so managed state can be looked up by a type nothing else registers.
// The test stores 7 because a default-made object would hold 0.
struct Sidecars {
  int count = 0;
};

// Each engine_switches call adds one group and keeps the earlier ones: two calls give two groups,
// the first with two switches and the second with one.
TEST(Builder, HandsIdentifierAndSwitchAttributesToStartupAndKeepsState) {
  ws::StartupInput seen;
  // The builder calls this function from build(), so the input is copied out here and examined
  // once build() has returned.
  ws::Builder builder([&seen](const ws::StartupInput& input) {
    seen = input;
    return bare_runtime();
  });
  builder.engine_switches({{"--a", "1"}, {"--b", std::nullopt}}).engine_switches({{"--c", ""}});
  builder.manage(std::make_shared<Sidecars>(Sidecars{7}));
  auto app = builder.build(context_named("com.example.test"));
  ASSERT_TRUE(app.has_value());

  EXPECT_EQ(seen.identifier, "com.example.test");
  ASSERT_EQ(seen.switch_attributes.size(), 2u);
  ASSERT_EQ(seen.switch_attributes[0].size(), 2u);
  EXPECT_EQ(seen.switch_attributes[0][0].text, "--a");
  EXPECT_EQ(seen.switch_attributes[0][0].value, "1");
  EXPECT_EQ(seen.switch_attributes[0][1].value, std::nullopt);
  EXPECT_EQ(seen.switch_attributes[1][0].value, "") << "an empty value is not an absent one";
  EXPECT_TRUE(seen.custom_schemes.empty());
  EXPECT_TRUE(seen.deep_link_schemes.empty());

  // State is looked up by its type alone. A type that was never managed, such as int below, gives
  // null and does not end the process.
  Sidecars* sidecars = app->handle().try_state<Sidecars>();
  ASSERT_NE(sidecars, nullptr);
  EXPECT_EQ(sidecars->count, 7);
  EXPECT_EQ(app->handle().try_state<int>(), nullptr);
}

// EXPECT_EXIT runs the block in a child process, so exit status 101 does not end the test run. The
// pattern is matched against the child's stderr, and the ".*" on both sides of Sidecars leave room
// for the namespace and whatever else the type's printed name carries.
TEST(BuilderDeathTest, SecondStateOfOneTypeIsFatal) {
  EXPECT_EXIT(
      {
        ws::Builder builder([](const ws::StartupInput&) { return bare_runtime(); });
        builder.manage(std::make_shared<Sidecars>());
        builder.manage(std::make_shared<Sidecars>());
      },
      ::testing::ExitedWithCode(101), "state for type '.*Sidecars.*' is already being managed");
}

// An app built without a started engine; windows made through its handle are recorded by the fake
// engine. The fixture shares its name with the class under test, so the test bodies must write
// ws::WindowBuilder: unqualified, the name would mean this fixture.
class WindowBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake engine's record and script are shared by the whole process. Clearing them before
    // and after each test keeps windows()[0] the window of the current test.
    fake_engine::reset();
    ws::Builder builder([](const ws::StartupInput&) { return bare_runtime(); });
    app_ = std::make_unique<ws::App>(std::move(*builder.build(context_named("com.example.test"))));
  }
  void TearDown() override { fake_engine::reset(); }
  std::unique_ptr<ws::App> app_;
};

TEST_F(WindowBuilder, GivesTheEngineWhatWasDescribed) {
  auto window = ws::WindowBuilder(app_->handle(), "main", boost::urls::url("http://127.0.0.1:9/"))
                    .title("Zarn Video Editor 0.1.1")
                    .initialization_script("first()")
                    .initialization_script("second()")
                    .inner_size({1440, 900})
                    .min_inner_size({960, 600})
                    .build();
  ASSERT_TRUE(window.has_value()) << window.error().text;
  EXPECT_EQ(window->label(), "main");

  ASSERT_EQ(fake_engine::windows().size(), 1u);
  const auto& w = fake_engine::windows()[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "http://127.0.0.1:9/");
  EXPECT_EQ(w.title, "Zarn Video Editor 0.1.1");
  // Scripts arrive in the order they were added, and a second call adds to the first instead of
  // replacing it.
  EXPECT_EQ(w.scripts, (std::vector<std::string>{"first()", "second()"}));
  // Logical pixels go through unscaled; the engine applies the display's factor.
  EXPECT_EQ(w.inner_width, 1440);
  EXPECT_EQ(w.inner_height, 900);
  EXPECT_EQ(w.min_inner_width, 960);
  EXPECT_EQ(w.min_inner_height, 600);
}

TEST_F(WindowBuilder, WithoutMinimumOrScriptsTheEngineGetsNone) {
  ASSERT_TRUE(ws::WindowBuilder(app_->handle(), "w", boost::urls::url("http://a/")).build());
  const auto& w = fake_engine::windows().at(0);
  EXPECT_TRUE(w.scripts.empty());
  // Zero is how the engine is told that there is no minimum size.
  EXPECT_EQ(w.min_inner_width, 0);
  EXPECT_EQ(w.min_inner_height, 0);
}

// The scripted error makes window creation fail. The comparison is for equality, so a prefix added
// on the way up would break this test.
TEST_F(WindowBuilder, EngineRefusalIsReturnedAsItsOwnText) {
  fake_engine::script().window_error = "Chromium is not running";
  auto window = ws::WindowBuilder(app_->handle(), "main", boost::urls::url("http://a/")).build();
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().text, "Chromium is not running");
}

// A command line the way the engine would hand one to the relaunch callback.
cef_command_line_t* command_line_with(std::vector<const char*> arguments) {
  cef_command_line_t* line = cef_command_line_create();
  arguments.insert(arguments.begin(), "shell");
  line->init_from_argv(line, static_cast<int>(arguments.size()), arguments.data());
  return line;
}

// One relaunch: the deep-link schemes the handler knows, the arguments of the second start, and
// the address expected at open_url, where nullopt means it must not be called.
struct RelaunchCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const RelaunchCase& c, std::ostream* out) { *out << c.name; }
  std::vector<std::string> schemes;
  std::vector<const char*> arguments;
  std::optional<std::string> opened;
};

class Relaunch : public ::testing::TestWithParam<RelaunchCase> {};

TEST_P(Relaunch, IsAlwaysHandledAndPassedOnOnlyForOneDeepLink) {
  const RelaunchCase& c = GetParam();
  // Command lines are counted across the process, so the count checked below has to start from a
  // cleared engine.
  fake_engine::reset();
  // Only the sending half of the queue is kept: this test watches the open_url callback, not
  // events.
  auto context = std::make_shared<ws::RuntimeContext>(ws::make_event_queue().first);
  std::optional<std::string> opened;
  context->open_url = [&opened](std::string url) { opened = std::move(url); };
  cef_browser_process_handler_t* handler = ws::make_browser_process_handler(context, c.schemes);

  // The answer is 1 even when no address is passed on, which tells the engine that the relaunch
  // was handled and keeps it from its default behaviour.
  EXPECT_EQ(
      handler->on_already_running_app_relaunch(handler, command_line_with(c.arguments), nullptr),
      1);
  EXPECT_EQ(opened, c.opened);
  EXPECT_EQ(fake_engine::live_command_lines(), 0) << "the callback's reference is given up";
  // A result of 1 means this release dropped the last reference, so the callback left no extra one
  // on the handler.
  EXPECT_EQ(handler->base.release(&handler->base), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Relaunch,
    ::testing::Values(RelaunchCase{"NoSchemes", {}, {"zarn://open/a"}, std::nullopt},
                      RelaunchCase{"OneDeepLink", {"zarn"}, {"zarn://open/a"}, "zarn://open/a"},
                      RelaunchCase{"SchemeCaseIgnored", {"zarn"}, {"ZARN://open"}, "ZARN://open"},
                      RelaunchCase{"OtherScheme", {"zarn"}, {"https://example.com/"}, std::nullopt},
                      RelaunchCase{
                          "TwoArguments", {"zarn"}, {"zarn://a", "zarn://b"}, std::nullopt},
                      RelaunchCase{"SwitchesOnly", {"zarn"}, {"--type=x"}, std::nullopt},
                      RelaunchCase{"NotAnAddress", {"zarn"}, {"a file.txt"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The second try_recv must come back empty: one initialization gives exactly one Ready.
TEST(BrowserProcessHandler, ContextInitializedRaisesReadyThroughTheContext) {
  auto [sender, receiver] = ws::make_event_queue();
  auto context = std::make_shared<ws::RuntimeContext>(sender);
  cef_browser_process_handler_t* handler = ws::make_browser_process_handler(context, {});
  handler->on_context_initialized(handler);
  auto event = receiver.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, ws::EventKind::Ready);
  EXPECT_FALSE(receiver.try_recv().has_value());
  handler->base.release(&handler->base);
}

}  // namespace
