#include "command_input.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <unistd.h>

namespace sim {

CommandInput::CommandInput() {
  sigemptyset(&stop_);
  sigaddset(&stop_, SIGINT);
  sigaddset(&stop_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_, nullptr);
  signals_ = ::signalfd(-1, &stop_, SFD_CLOEXEC);
  if (signals_ < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

CommandInput::~CommandInput() { ::close(signals_); }

bool CommandInput::Next(std::string& line) {
  // The input is read here, not through a stdio buffer that poll cannot see into: a line
  // that came along with the one before is served at once, not after the next write.
  for (;;) {
    if (stopped_) return false;
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    if (ended_) {
      if (buffer_.empty()) return false;
      line = std::move(buffer_);  // the last line, without a newline
      buffer_.clear();
      return true;
    }
    pollfd wait[2] = {{0, POLLIN, 0}, {signals_, POLLIN, 0}};
    if (::poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      continue;
    }
    if (wait[1].revents & POLLIN) {
      signalfd_siginfo info;
      [[maybe_unused]] auto r = ::read(signals_, &info, sizeof info);
      stopped_ = true;
      continue;
    }
    if (wait[0].revents) {
      char chunk[4096];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, size_t(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) ended_ = true;
    }
  }
}

void CommandInput::WaitForStop() {
  signalfd_siginfo info;
  while (!stopped_) stopped_ = ::read(signals_, &info, sizeof info) == ssize_t(sizeof info) || errno != EINTR;
}

}  // namespace sim
