#include "sim_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sim {

namespace {

// How long a simulator may take to end on SIGTERM before SIGKILL ends it: ending takes it
// milliseconds, but a loaded machine may hold it back for a good while.
constexpr int EndBoundMs = 30000;

}  // namespace

SimProgram::SimProgram(const std::string& program, std::vector<std::string> arguments) : program_(program) {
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
  // SIGKILL would leave the files it made behind; SIGTERM lets it remove them.
  int status = 0;
  if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0 && !Reaped(EndBoundMs, status)) {
    ADD_FAILURE() << program_ << " did not end within " << EndBoundMs << " ms of SIGTERM";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = 0;
  CloseInput();
  Printed();
  if (output_ >= 0) ::close(output_);
  // A simulator that serves a pseudo-terminal names its port map file first of all.
  if (printed_.rfind("map /", 0) == 0) {
    const std::string file = printed_.substr(4, printed_.find('\n') - 4);
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << program_ << " left its port map file " << file;
  }
}

bool SimProgram::Send(const std::string& text) {
  // Once it has ended, the write fails with EPIPE; its SIGPIPE, blocked here and taken back,
  // fails this test rather than ending the whole test program.
  sigset_t pipe, previous, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  sigpending(&pending);
  const bool pipePending = sigismember(&pending, SIGPIPE);
  int error = input_ >= 0 ? 0 : EBADF;
  for (size_t sent = 0; !error && sent < text.size();) {
    const ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) sent += size_t(n);
  }
  if (error == EPIPE && !pipePending) {
    const timespec now{};
    ::sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error) ADD_FAILURE() << program_ << " took no input \"" << text << "\": " << std::strerror(error);
  return !error;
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

bool SimProgram::Reaped(int timeoutMs, int& status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pid_t ended = 0;
  while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    // What it prints meanwhile is taken: it never waits on a full pipe instead of ending.
    Printed();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended != pid_) return false;
  pid_ = 0;
  return true;
}

int SimProgram::ExitStatus() {
  int status = 0;
  if (pid_ <= 0 || !Reaped(3000, status)) return -1;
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
