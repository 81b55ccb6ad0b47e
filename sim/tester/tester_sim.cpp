/*
 * Simulates the tester on a pseudo-terminal. The constructor seeds default answers and starts a
 * thread running Serve, which the destructor stops by setting stop_ and joining it. Serve gathers
 * bytes into lines ended by CR and logs each line it keeps. It then copies the fault settings,
 * builds the normal answer with Reply and reshapes it per fault before Send writes it. Settings
 * and the log are shared with the caller's thread under mutex_, while the switch word and the stop
 * flag are atomics.
 */
#include "tester_sim.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// NoOk replies are cut or padded to exactly this many bytes.
constexpr size_t ReplyLimit = 127;
// Far longer than any command; a longer line is dropped whole, unanswered.
constexpr size_t LineLimit = 256;

}  // namespace

TesterSimulator::TesterSimulator() {
  values_["FQP"] = "1000 50";
  values_["MEAS"] = "101 202 303 404 505 606 707 808";
  values_[".LASERPWM"] = "128";
  values_[".LASERPWM1"] = "96";
  values_[".LASERPWM2"] = "160";
  values_[".LASERDEFLT"] = "128";
  thread_ = std::thread([this] { Serve(); });
}

TesterSimulator::~TesterSimulator() {
  stop_ = true;
  line_.Wake();
  thread_.join();
}

void TesterSimulator::SetValues(const std::string& command, const std::string& values) {
  std::lock_guard lock(mutex_);
  values_[command] = values;
}

void TesterSimulator::SetFault(TesterFault fault, uint32_t param, const std::string& text) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  param_ = param;
  text_ = text;
}

void TesterSimulator::SetLogFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  logFile_ = path;
}

std::vector<std::string> TesterSimulator::Received() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void TesterSimulator::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Polls the log every 5 ms and checks once more after the deadline, so a zero timeout still
// reports lines already received.
bool TesterSimulator::WaitForLines(size_t count, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Received().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Received().size() >= count;
}

std::string TesterSimulator::Reply(const std::string& command) {
  std::string values;
  {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(command); it != values_.end()) values = it->second;
  }
  // Without its own entry, ?P1 reports the switch word in uppercase hexadecimal; for example, 255
  // gives FF.
  if (values.empty() && command == "?P1") {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", unsigned(switches_.load()));
    values = hex;
  }
  // Sets the switch word from the decimal after the prefix, so "!P1 12" gives 12 and a non-number
  // gives 0.
  if (command.rfind("!P1 ", 0) == 0) switches_ = int32_t(std::strtol(command.c_str() + 4, nullptr, 10));
  std::string reply = command + "\r\n";
  if (!values.empty()) reply += values + "\r\n";
  return reply + "ok";
}

void TesterSimulator::Serve() {
  std::string line;
  while (!stop_) {
    auto b = line_.ReadByte(std::chrono::milliseconds(20));  // short, so that stopping is quick
    if (!b) continue;
    if (*b != '\r') {
      // Growth stops at 257 bytes, one past the limit, which is enough to mark the line too long
      // so it is dropped at its CR; a line of exactly 256 bytes is kept.
      if (line.size() <= LineLimit) line.push_back(char(*b));
      continue;
    }
    if (line.size() > LineLimit) {
      line.clear();
      continue;
    }
    TesterFault fault;
    uint32_t param;
    std::string text;
    {
      // The fault settings are copied under the lock, and the lock is released before Reply, which
      // takes mutex_ itself.
      std::lock_guard lock(mutex_);
      log_.push_back(line + "\r");
      if (!logFile_.empty()) {
        if (FILE* f = std::fopen(logFile_.c_str(), "ab")) {
          std::fprintf(f, "%s\r\n", line.c_str());
          std::fclose(f);
        }
      }
      fault = fault_;
      param = param_;
      text = text_;
    }
    std::string reply = Reply(line);
    switch (fault) {
      case TesterFault::Silence: reply.clear(); break;
      case TesterFault::NoOk:
        reply = line + "\r\n";
        while (reply.size() < ReplyLimit) reply += '.';
        // Trims the echo of any line longer than 125 bytes, which the filler loop leaves
        // untouched.
        reply.resize(ReplyLimit);
        break;
      case TesterFault::OmitValues: reply = line + "\r\nok"; break;
      case TesterFault::Trailer: reply += text; break;
      case TesterFault::Raw: reply = text; break;
      default: break;
    }
    Send(reply, fault, param);
    line.clear();
  }
}

void TesterSimulator::Send(const std::string& reply, TesterFault fault, uint32_t param) {
  if (fault != TesterFault::Trickle) {
    line_.Write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    return;
  }
  for (char c : reply) {
    // Checked before each byte, so the destructor's join waits about one param delay rather than
    // for the whole trickled reply.
    if (stop_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(param));
    line_.Write(reinterpret_cast<const uint8_t*>(&c), 1);
  }
}

}  // namespace sim
