#pragma once
// A simulator program run as a user runs it: its input, output and error output on pipes of
// the test's, and the line it serves opened as a raw terminal. What goes wrong with the program
// itself (its input gone, no end on SIGTERM, a port map file left behind) fails the test that
// runs it.

#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

class SimProgram {
 public:
  SimProgram(const std::string& program, std::vector<std::string> arguments);
  // Ends it as a user would, with SIGTERM, and checks that the port map file it printed is gone.
  ~SimProgram();
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  // Writes text to its input; false, and a failure of the test, when it takes no input (it ended).
  bool Send(const std::string& text);
  void CloseInput();
  // All it printed so far, output and error output together, once the text is among it or the
  // time is up; with no time, only what is in the pipe already.
  const std::string& Printed(const std::string& text = {}, int timeoutMs = 0);
  // Its exit status once it ended within three seconds; -1 when it did not, or a signal ended it.
  int ExitStatus();
  // Whether the signal ends it within three seconds, with status 0.
  bool EndsOn(int signal);

 private:
  // Whether it ended within the time, its wait status then in status.
  bool Reaped(int timeoutMs, int& status);

  std::string program_;
  pid_t pid_ = 0;
  int input_ = -1, output_ = -1;
  std::string printed_;
};

// The terminal device at path opened raw for reading and writing; -1 when it cannot be.
int OpenRaw(const std::string& path);

}  // namespace sim
