#include "sim_program.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sim {

SimProgram::SimProgram(const std::string& program, std::vector<std::string> arguments) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

SimProgram::~SimProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  if (output_ >= 0) ::close(output_);
}

void SimProgram::Send(const std::string& text) {
  for (size_t sent = 0; input_ >= 0 && sent < text.size();) {
    const ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

void SimProgram::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

const std::string& SimProgram::Printed(const std::string& text, int timeoutMs) {
  char buffer[256];
  for (pollfd p{output_, POLLIN, 0};
       ::poll(&p, 1, 0) > 0 || (printed_.find(text) == std::string::npos && ::poll(&p, 1, timeoutMs) > 0);) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) break;
    printed_.append(buffer, size_t(n));
  }
  return printed_;
}

int SimProgram::ExitStatus() {
  if (pid_ <= 0) return -1;
  int status = -1;
  pid_t ended = 0;
  for (int i = 0; i < 300 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended != pid_) return -1;
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SimProgram::EndsOn(int signal) {
  ::kill(pid_, signal);
  return ExitStatus() == 0;
}

int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) == 0) return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace sim
