#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/devtools_pipe.hpp"

namespace {

using namespace std::string_literals;

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> messages;
  std::string left;
};

class DevtoolsFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(DevtoolsFraming, SplitsTheStreamAtEachNul) {
  const FramingCase& c = GetParam();
  engine::FrameBuffer buffer;
  std::vector<std::string> got;
  for (const auto& chunk : c.chunks) {
    for (auto& message : engine::take_messages(buffer, chunk)) got.push_back(message);
  }
  EXPECT_EQ(got, c.messages);
  EXPECT_EQ(buffer.bytes, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevtoolsFraming,
    ::testing::Values(
        FramingCase{"Whole", {"{\"id\":1}\0"s}, {"{\"id\":1}"}, ""},
        FramingCase{"SplitAcrossChunks", {"{\"id\"", ":1}", "\0"s}, {"{\"id\":1}"}, ""},
        FramingCase{"TwoInOneChunk", {"{\"a\":1}\0{\"b\":2}\0"s}, {"{\"a\":1}", "{\"b\":2}"}, ""},
        FramingCase{"TailWaits", {"{\"a\":1}\0{\"b\""s}, {"{\"a\":1}"}, "{\"b\""},
        FramingCase{
            "TailCompletedLater", {"{\"a\":1}\0{\"b\""s, ":2}\0"s}, {"{\"a\":1}", "{\"b\":2}"}, ""},
        FramingCase{"EmptyMessagesDropped", {"\0\0{}\0\0"s}, {"{}"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PipePair {
  int command[2];
  int event[2];
  PipePair() {
    EXPECT_EQ(pipe2(command, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(event, O_CLOEXEC), 0);
  }
};

TEST(DevtoolsPipe, SendsNulTerminatedAndReceivesUntilTheBrowserCloses) {
  PipePair pipes;
  engine::DevtoolsPipe pipe(pipes.command[1], pipes.event[0]);

  ASSERT_TRUE(pipe.send("{\"id\":7}", std::chrono::milliseconds(1000)));
  char sent[16] = {};
  ASSERT_EQ(read(pipes.command[0], sent, sizeof sent), 9);
  EXPECT_EQ(std::string(sent, 9), "{\"id\":7}\0"s);

  auto nothing = pipe.receive();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  const std::string last = "{\"a\":1}\0{\"b\":2}\0"s;
  ASSERT_EQ(write(pipes.event[1], last.data(), last.size()), static_cast<ssize_t>(last.size()));
  close(pipes.event[1]);
  auto got = pipe.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_FALSE(pipe.receive());
  close(pipes.command[0]);
}

TEST(DevtoolsPipe, WritingToAClosedBrowserFailsInsteadOfRaisingSigpipe) {
  PipePair pipes;
  engine::DevtoolsPipe pipe(pipes.command[1], pipes.event[0]);
  close(pipes.command[0]);
  auto sent = pipe.send("{\"id\":1}", std::chrono::milliseconds(1000));
  EXPECT_FALSE(sent);
  close(pipes.event[1]);
}

TEST(DevtoolsPipe, ABrowserThatStopsReadingTimesTheWriteOut) {
  PipePair pipes;
  engine::DevtoolsPipe pipe(pipes.command[1], pipes.event[0]);
  const std::string big(1 << 20, 'x');
  auto sent = pipe.send(big, std::chrono::milliseconds(200));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("stopped reading"), std::string::npos);
  close(pipes.command[0]);
  close(pipes.event[1]);
}

}  // namespace
