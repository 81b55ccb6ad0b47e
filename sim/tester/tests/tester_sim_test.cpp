// The tester simulator program as a user runs it: its command line, and its line read through
// the pseudo-terminal it serves.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string>

#include "sim_program.h"

using sim::SimProgram;

namespace {

// What the line brought until text came at its end, or nothing more came for five seconds.
std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  char byte;
  for (pollfd p{fd, POLLIN, 0}; (got.size() < text.size() || got.compare(got.size() - text.size(), text.size(), text)) &&
                                ::poll(&p, 1, 5000) > 0 && ::read(fd, &byte, 1) == 1;)
    got += byte;
  return got;
}

}  // namespace

// A --com the port map does not take ends it with its usage status, as one that is no number.
TEST(TesterSimProgram, RefusesAComNumberThePortMapDoesNotTake) {
  for (const std::string com : {"x", "0", "256", "1000"}) {
    SimProgram program(TESTER_SIM_PROGRAM, {"--com", com});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.ExitStatus(), 2) << com;
    const std::string refusal = "zarn-tester-sim: \"" + com + "\" is no COM number";
    EXPECT_NE(program.Printed(refusal, 3000).find(refusal), std::string::npos) << program.Printed();
  }
  SimProgram highest(TESTER_SIM_PROGRAM, {"--com", "255"});
  EXPECT_NE(highest.Printed("\nCOM255 /", 5000).find("\nCOM255 /"), std::string::npos) << highest.Printed();
}

// A line longer than 256 bytes is dropped whole, unanswered and unlogged; the next command is
// answered as if it had not come. One of 256 bytes is still a command.
TEST(TesterSimProgram, DropsALineTooLongWhole) {
  SimProgram program(TESTER_SIM_PROGRAM, {});
  ASSERT_TRUE(program.Started());
  const std::string started = program.Printed("\nCOM1 /", 5000);
  const size_t com = started.find("\nCOM1 /"), path = com + 6;
  ASSERT_NE(com, std::string::npos) << started;
  const int fd = sim::OpenRaw(started.substr(path, started.find('\n', path) - path));
  ASSERT_GE(fd, 0);
  const std::string tooLong = std::string(257, 'A') + "\r", longest = std::string(256, 'B');
  ASSERT_EQ(::write(fd, tooLong.data(), tooLong.size()), ssize_t(tooLong.size()));
  ASSERT_EQ(::write(fd, "FQP\r", 4), 4);
  EXPECT_EQ(ReadUntil(fd, "FQP\r\n1000 50\r\nok"), "FQP\r\n1000 50\r\nok");
  ASSERT_EQ(::write(fd, (longest + "\r").data(), longest.size() + 1), ssize_t(longest.size() + 1));
  EXPECT_EQ(ReadUntil(fd, "\r\nok"), longest + "\r\nok");
  ::close(fd);
  program.Send("log\n");
  EXPECT_NE(program.Printed("\nok\n", 5000).find("FQP<CR>\n" + longest + "<CR>\nok\n"), std::string::npos)
      << program.Printed();
}

// Ended as a test ends it, it takes its port map file along.
TEST(TesterSimProgram, LeavesNoPortMapBehind) {
  std::string file;
  {
    SimProgram program(TESTER_SIM_PROGRAM, {});
    const std::string started = program.Printed("\nCOM1 /", 5000);
    ASSERT_EQ(started.rfind("map /", 0), 0u) << started;
    file = started.substr(4, started.find('\n') - 4);
    EXPECT_EQ(::access(file.c_str(), F_OK), 0) << file;
  }
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << file;
}

// Input for a simulator that has ended fails the test that sends it, not the whole test program.
TEST(TesterSimProgram, InputAfterItEndedFailsOnlyThatTest) {
  SimProgram program(TESTER_SIM_PROGRAM, {});
  ASSERT_TRUE(program.Send("quit\n"));
  ASSERT_EQ(program.ExitStatus(), 0);
  bool sent = true;
  EXPECT_NONFATAL_FAILURE(sent = program.Send("log\n"), "took no input \"log\n\": Broken pipe");
  EXPECT_FALSE(sent);
}
