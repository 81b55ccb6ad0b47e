#pragma once
// A simulator program's command lines from its standard input. SIGINT and SIGTERM end them
// as the end of the input does, so that the program leaves main the ordinary way and what it
// made on the way (its port map file in /tmp) is removed.

#include <csignal>
#include <string>

namespace sim {

class CommandInput {
 public:
  // Blocks the stop signals of the calling thread: make it before any thread starts, so that
  // they all inherit the mask and the signals come only here.
  CommandInput();
  ~CommandInput();
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // The next line, without its newline; false at the end of the input or once a stop signal came.
  bool Next(std::string& line);
  // Whether a stop signal ended the input.
  bool Stopped() const { return stopped_; }
  // Returns once a stop signal came.
  void WaitForStop();

 private:
  sigset_t stop_;
  int signals_ = -1;
  std::string buffer_;  // read from the input, not yet a whole line
  bool ended_ = false, stopped_ = false;
};

}  // namespace sim
