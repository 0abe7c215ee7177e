/*
 * Tests the DevTools pipe at two levels: cutting a byte stream into messages at NUL bytes, and a
 * pipe object that sends and receives over real descriptors. The framing tests pass chunks to
 * take_messages while one FrameBuffer carries the unfinished tail between calls, then compare the
 * messages and what is left. The pipe tests play the browser themselves by reading, writing or
 * closing the far ends, so none has to run.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/devtools_pipe.hpp"

namespace {

using namespace std::string_literals;

// The chunks are fed in order to one buffer; `left` is what must still wait in it afterwards.
// Chunks that contain a NUL need the s suffix, because a plain literal converted to a string stops
// at the first NUL.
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
    auto messages = engine::take_messages(buffer, chunk);
    ASSERT_TRUE(messages) << messages.error();
    // Gathered over all chunks, so a case does not say which call delivered a message.
    for (auto& message : *messages) got.push_back(message);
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

// However the pipe happens to cut the stream, the same messages come out and the same tail
// waits: empty frames at the start, between and after messages, several messages in one
// chunk, a message longer than most chunks, and a NUL as a chunk's first or last byte.
TEST(DevtoolsFraming, EveryChunkSizeGivesTheSameMessages) {
  // 311 bytes: 9 before the run of x, 300 in it and 2 after.
  const std::string long_message = "{\"data\":\"" + std::string(300, 'x') + "\"}";
  // The last frame has no NUL, so it must stay in the buffer and not come out as a message.
  const std::string stream =
      "\0{\"id\":1}\0\0\0"s + long_message + "\0{}\0"s + "{\"id\":2,\"r\":{}}\0\0{\"tail\""s;
  const std::vector<std::string> messages = {"{\"id\":1}", long_message, "{}",
                                             "{\"id\":2,\"r\":{}}"};
  // From single bytes up to the whole stream at once, so every position gets to be a cut.
  for (size_t size = 1; size <= stream.size(); ++size) {
    engine::FrameBuffer buffer;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += size) {
      // substr shortens the last piece when fewer than `size` bytes remain.
      auto more = engine::take_messages(buffer, std::string_view(stream).substr(at, size));
      ASSERT_TRUE(more) << "chunks of " << size << ": " << more.error();
      for (auto& message : *more) got.push_back(message);
    }
    EXPECT_EQ(got, messages) << "chunks of " << size;
    EXPECT_EQ(buffer.bytes, "{\"tail\"") << "chunks of " << size;
  }
}

struct LimitCase {
  const char* name;
  size_t max_message;
  std::vector<std::string> chunks;
  std::vector<std::string> messages;  // given before the limit was hit, or all of them
  const char* error;                  // empty when the stream stays within the limit
};

class DevtoolsFramingLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DevtoolsFramingLimit, AMessageOverTheLimitFailsAndFreesTheBuffer) {
  const LimitCase& c = GetParam();
  engine::FrameBuffer buffer{.bytes = {}, .max_message = c.max_message};
  std::vector<std::string> got;
  std::string error;
  for (const auto& chunk : c.chunks) {
    auto more = engine::take_messages(buffer, chunk);
    if (!more) {
      error = more.error();
      // Feeding stops at the first error. In AStreamThatNeverEnds, "1234" and "5678" fill the 8
      // bytes exactly, "9" is one too many, and the two "more" chunks are not fed.
      break;
    }
    for (auto& message : *more) got.push_back(message);
    // An unfinished message never holds more than the limit.
    EXPECT_LE(buffer.bytes.size(), c.max_message);
  }
  // An error takes the place of the whole call's result. In OneByteOverInOneChunk the complete
  // "{}" is lost with the long message behind it, while in OneByteOverAcrossChunks it came from an
  // earlier call and stays.
  EXPECT_EQ(got, c.messages);
  EXPECT_EQ(error, c.error);
  if (!error.empty()) {
    EXPECT_TRUE(buffer.bytes.empty());
  }
}

// The limit counts the message without its NUL: 8 bytes pass and 9 fail. Where digits follow a NUL
// the literal is split in two, since "\012" would be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevtoolsFramingLimit,
    ::testing::Values(
        LimitCase{"ExactlyTheLimitInOneChunk", 8, {"12345678\0"s}, {"12345678"}, ""},
        LimitCase{"ExactlyTheLimitAcrossChunks", 8, {"1234", "5678", "\0"s}, {"12345678"}, ""},
        LimitCase{"OneByteOverInOneChunk",
                  8,
                  {"{}\0"
                   "123456789\0{}\0"s},
                  {},
                  "the browser sent a DevTools message over 8 bytes"},
        LimitCase{"OneByteOverAcrossChunks",
                  8,
                  {"{}\0"s, "12345", "6789", "\0"s},
                  {"{}"},
                  "the browser sent a DevTools message over 8 bytes"},
        LimitCase{"AStreamThatNeverEnds",
                  8,
                  {"1234", "5678", "9", "more", "more"},
                  {},
                  "the browser sent a DevTools message over 8 bytes"},
        LimitCase{"LimitNamedInMiB",
                  size_t{1} << 20,
                  {std::string((size_t{1} << 20) + 1, 'x')},
                  {},
                  "the browser sent a DevTools message over 1 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// The tests hand command[1] and event[0] to DevtoolsPipe and do not close them afterwards. They
// keep command[0] and event[1] as the browser's side and close those.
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
  // Eight characters and the NUL. The array has room for 16, so extra bytes would show in the
  // count.
  ASSERT_EQ(read(pipes.command[0], sent, sizeof sent), 9);
  EXPECT_EQ(std::string(sent, 9), "{\"id\":7}\0"s);

  // With nothing to read, receive succeeds with an empty list instead of blocking; failure is kept
  // for the end of the stream.
  auto nothing = pipe.receive();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  const std::string last = "{\"a\":1}\0{\"b\":2}\0"s;
  ASSERT_EQ(write(pipes.event[1], last.data(), last.size()), static_cast<ssize_t>(last.size()));
  // Closed before anything is received: the two waiting messages must still be delivered, and only
  // the next call reports the end.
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
  // With its only reader gone, a write to this pipe raises SIGPIPE, which by default would end the
  // whole test program.
  close(pipes.command[0]);
  auto sent = pipe.send("{\"id\":1}", std::chrono::milliseconds(1000));
  EXPECT_FALSE(sent);
  close(pipes.event[1]);
}

TEST(DevtoolsPipe, ABrowserThatStopsReadingTimesTheWriteOut) {
  PipePair pipes;
  engine::DevtoolsPipe pipe(pipes.command[1], pipes.event[0]);
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so with nobody reading the
  // write gets stuck and has to give up after 200 ms.
  const std::string big(1 << 20, 'x');
  auto sent = pipe.send(big, std::chrono::milliseconds(200));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("stopped reading"), std::string::npos);
  close(pipes.command[0]);
  close(pipes.event[1]);
}

// The caller takes a failed receive as the browser's end and shows its text as the reason.
TEST(DevtoolsPipe, AMessageOverTheLimitEndsTheStreamWithItsReason) {
  PipePair pipes;
  engine::DevtoolsPipe pipe(pipes.command[1], pipes.event[0], 8);
  // Ten digits without a NUL already exceed the limit of 8, so the error does not wait for the
  // message to end. The "{}" before them is not delivered.
  const std::string sent =
      "{}\0"
      "0123456789"s;
  ASSERT_EQ(write(pipes.event[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  auto got = pipe.receive();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the browser sent a DevTools message over 8 bytes");
  // event[1] is still open, so this second failure does not come from a closed pipe: the stream
  // stays ended after the error.
  EXPECT_FALSE(pipe.receive());
  close(pipes.command[0]);
  close(pipes.event[1]);
}

}  // namespace
