#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "common/stop_signal.hpp"
#include "supervisor/sidecar.hpp"
#include "supervisor/sidecar_support.hpp"

namespace {

using namespace std::chrono_literals;
using supervisor::HealthTiming;
using supervisor::Sidecar;
using supervisor::spawn_node;
using supervisor::wait_health;
using supervisor_test::Answer;
using supervisor_test::CannedServer;
using supervisor_test::fake_runtime;
using supervisor_test::Reaped;
using supervisor_test::refused_port;
using test_support::TempDir;

constexpr HealthTiming kShort{20s, 20ms};

struct ReadinessCase {
  const char* what;
  Answer answer;
  bool ready;
};

TEST(HealthProbe, ReadyOnlyOnA200StatusLinePrefix) {
  const ReadinessCase cases[] = {
      {"1.1 200", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true},
      {"1.0 200, other phrase", {"HTTP/1.0 200 Fine\r\n\r\n"}, true},
      {"code that begins with 200", {"HTTP/1.1 2000 Odd\r\n\r\n"}, true},
      {"exactly twelve bytes", {"HTTP/1.1 200"}, true},
      {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, false},
      {"301", {"HTTP/1.1 301 Moved\r\n\r\n"}, false},
      {"503", {"HTTP/1.0 503 Unavailable\r\n\r\n"}, false},
      {"lower case", {"http/1.1 200 OK\r\n\r\n"}, false},
      {"HTTP/2", {"HTTP/2 200\r\n\r\n"}, false},
      {"two spaces", {"HTTP/1.1  200 OK\r\n\r\n"}, false},
      {"fewer than twelve bytes in the one receive", {"HTTP/1.1 20", true}, false},
      {"closed at once", {"", false, false}, false},
      {"no answer within the receive time-out", {"", true}, false},
  };
  for (const ReadinessCase& c : cases) {
    CannedServer server({c.answer});
    EXPECT_EQ(supervisor::probe_health(server.port()), c.ready) << c.what;
  }
}

TEST(HealthProbe, SendsTheHealthRequestAndNothingIsListening) {
  CannedServer server({{"HTTP/1.1 200 OK\r\n\r\n"}});
  ASSERT_TRUE(supervisor::probe_health(server.port()));
  EXPECT_EQ(server.first_request(), "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_FALSE(supervisor::probe_health(refused_port()));
}

// A sidecar that keeps running until the test ends.
Reaped sleeper(const TempDir& tmp) {
  const std::string runtime = fake_runtime(tmp.path(), "exec sleep 30", "sleeper-node");
  auto sidecar = spawn_node(runtime, tmp.path(), "server.ts", {}, tmp / "sleeper.log");
  EXPECT_TRUE(sidecar.has_value());
  return Reaped(std::move(*sidecar));
}

TEST(HealthWait, GoesOnPastUnreadyAnswersAndLeavesSidecarsRunning) {
  TempDir tmp;
  Reaped editor = sleeper(tmp);
  CannedServer server({{"HTTP/1.1 503 Starting\r\n\r\n"},
                       {"HTTP/1.1 503 Starting\r\n\r\n"},
                       {"HTTP/1.1 200 OK\r\n\r\n"}});
  Sidecar* const watched[] = {&*editor};
  auto healthy = wait_health(server.port(), watched, kShort);
  EXPECT_TRUE(healthy.has_value()) << healthy.error();
  auto running = editor->query_exit();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
}

TEST(HealthWait, DeadlineNamesItsWholeSeconds) {
  auto result = wait_health(refused_port(), {}, HealthTiming{1s, 20ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "server did not answer /api/health within 1s");
}

struct EarlyExitCase {
  const char* body;
  const char* text;
};

TEST(HealthWait, EarlyExitReportsTheEndedSidecarsStatus) {
  const EarlyExitCase cases[] = {
      {"exit 1", "sidecar exited early with exit status: 1"},
      {"kill -KILL $$", "sidecar exited early with signal: 9 (SIGKILL)"},
      {"kill -s 40 $$", "sidecar exited early with signal: 40"},
  };
  for (const EarlyExitCase& c : cases) {
    TempDir tmp;
    Reaped editor = sleeper(tmp);
    auto ending =
        spawn_node(fake_runtime(tmp.path(), c.body), tmp.path(), "server.ts", {}, tmp / "mcp.log");
    ASSERT_TRUE(ending.has_value());
    Reaped mcp(std::move(*ending));
    Sidecar* const watched[] = {&*editor, &*mcp};
    auto result = wait_health(refused_port(), watched, kShort);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error(), c.text);
    EXPECT_TRUE(mcp->exit_status().has_value()) << "the status stays recorded";
    EXPECT_FALSE(editor->exit_status().has_value());
  }
}

TEST(HealthWait, EarlyExitWithCoreDump) {
  TempDir tmp;
  auto crashing = spawn_node(fake_runtime(tmp.path(), "ulimit -c unlimited\nkill -SEGV $$"),
                             tmp.path(), "server.ts", {}, tmp / "server.log");
  ASSERT_TRUE(crashing.has_value());
  Reaped editor(std::move(*crashing));
  Sidecar* const watched[] = {&*editor};
  auto result = wait_health(refused_port(), watched, kShort);
  ASSERT_FALSE(result.has_value());
  if (!editor->exit_status() || !WCOREDUMP(*editor->exit_status())) {
    GTEST_SKIP() << "this system wrote no core: " << result.error();
  }
  EXPECT_EQ(result.error(), "sidecar exited early with signal: 11 (SIGSEGV) (core dumped)");
}

TEST(HealthWait, BothEndedReportsTheEditorServerFirst) {
  TempDir tmp;
  auto first = spawn_node(fake_runtime(tmp.path(), "exit 3"), tmp.path(), "server.ts", {},
                          tmp / "server.log");
  ASSERT_TRUE(first.has_value());
  Reaped editor(std::move(*first));
  auto second = spawn_node(fake_runtime(tmp.path(), "exit 4", "mcp-node"), tmp.path(), "server.ts",
                           {}, tmp / "mcp.log");
  ASSERT_TRUE(second.has_value());
  Reaped mcp(std::move(*second));
  supervisor_test::await_end_unreaped(editor->pid());
  supervisor_test::await_end_unreaped(mcp->pid());

  Sidecar* const watched[] = {&*editor, &*mcp};
  auto result = wait_health(refused_port(), watched, kShort);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sidecar exited early with exit status: 3");
  EXPECT_FALSE(mcp->exit_status().has_value());
}

TEST(HealthWait, ReadyAnswerWinsOverAnEndedMcpServer) {
  TempDir tmp;
  Reaped editor = sleeper(tmp);
  auto ended =
      spawn_node(fake_runtime(tmp.path(), "exit 1"), tmp.path(), "server.ts", {}, tmp / "mcp.log");
  ASSERT_TRUE(ended.has_value());
  Reaped mcp(std::move(*ended));
  supervisor_test::await_end_unreaped(mcp->pid());
  CannedServer server({{"HTTP/1.1 200 OK\r\n\r\n"}});
  Sidecar* const watched[] = {&*editor, &*mcp};
  EXPECT_TRUE(wait_health(server.port(), watched, kShort).has_value());
  EXPECT_FALSE(mcp->exit_status().has_value());
}

// The port is only probed before the editor server binds it: another program can take it,
// the editor server dies, and the other program answers the probe.
TEST(HealthWait, ReadyAnswerAfterTheEditorServerEndedIsNotItsOwn) {
  const EarlyExitCase cases[] = {
      {"exit 1", "sidecar exited early with exit status: 1"},
      {"kill -KILL $$", "sidecar exited early with signal: 9 (SIGKILL)"},
  };
  for (const EarlyExitCase& c : cases) {
    TempDir tmp;
    auto ending = spawn_node(fake_runtime(tmp.path(), c.body), tmp.path(), "server.ts", {},
                             tmp / "server.log");
    ASSERT_TRUE(ending.has_value());
    Reaped editor(std::move(*ending));
    Reaped mcp = sleeper(tmp);
    supervisor_test::await_end_unreaped(editor->pid());
    CannedServer other_program({{"HTTP/1.1 200 OK\r\n\r\n"}});
    Sidecar* const watched[] = {&*editor, &*mcp};
    auto result = wait_health(other_program.port(), watched, kShort);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error(), c.text);
    EXPECT_TRUE(editor->exit_status().has_value()) << "the status stays recorded";
    EXPECT_FALSE(mcp->exit_status().has_value());
  }
}

TEST(HealthWait, StopRequestEndsTheWait) {
  // Before the first cycle, and while a pause is under way.
  common::request_stop();
  auto at_once = wait_health(refused_port(), {}, HealthTiming{60s, 20ms});
  common::clear_stop_request();
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error(), "stopped before the editor server answered");

  std::thread stopper([] {
    std::this_thread::sleep_for(200ms);
    common::request_stop();
  });
  auto during = wait_health(refused_port(), {}, HealthTiming{60s, 10s});
  stopper.join();
  common::clear_stop_request();
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error(), "stopped before the editor server answered");
}

}  // namespace
