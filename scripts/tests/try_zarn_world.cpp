/*
 * Runs scripts/try-zarn in a fresh temporary folder and watches it through its output and /proc.
 * Started must succeed before World, BusAddress, EnterWorld or Tell are used, since it is what
 * sets world_ from the script's last line. Programs gathers the script's process tree into
 * programs_, which only grows; the destructor uses it to SIGKILL anything still alive and then
 * deletes the temporary folder.
 */
#include "try_zarn_world.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

// Maps each /proc entry's parent to its pid, then walks that map depth-first from root; the insert
// check keeps a pid from being queued twice. A process that exits during the scan loses its stat
// line and is skipped.
std::set<pid_t> ProcessTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    std::ifstream stat(entry->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    // The state and parent are read after the last ')'; the pid comes from atoi of the line's
    // start, which stops at the first space.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2)
      children.emplace(parent, pid_t(std::atoi(line.c_str())));
  }
  std::set<pid_t> tree{root};
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t pid = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(pid); it != end; ++it)
      if (tree.insert(it->second).second) next.push_back(it->second);
  }
  return tree;
}

bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  // For "42 (a b) Z 1 …" the character two past the last ')' is 'Z'. No stat file at all counts as
  // ended.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool AllEnded(const std::set<pid_t>& pids) {
  // Checks all pids repeatedly for up to 10 s, processing Qt events between checks.
  return QTest::qWaitFor([&] {
    for (pid_t pid : pids)
      if (!Ended(pid)) return false;
    return true;
  }, 10000);
}

std::string Running(const std::set<pid_t>& pids) {
  std::string running;
  for (pid_t pid : pids) {
    if (Ended(pid)) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // cmdline separates the arguments with NUL bytes.
    std::replace(command.begin(), command.end(), '\0', ' ');
    running += std::to_string(pid) + " " + command + "\n";
  }
  return running;
}

TryZarn::TryZarn(const QProcessEnvironment& extra) {
  char folder[] = "/tmp/zarn-try-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; as the script's TMPDIR this folder holds its world, so
  // remove_all in the destructor takes the world with it.
  if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  temporary_ = folder;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", QString::fromStdString(temporary_));
  env.insert("ZARN_NO_BUILD", "1");
  env.insert("ZARN_BUILD_DIR", BUILD_DIR);
  // The programs draw where the test does.
  if (!std::getenv("DISPLAY")) env.insert("QT_QPA_PLATFORM", "offscreen");
  // Inserted last, so the caller's values override the defaults set above.
  env.insert(extra);
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(TRY_ZARN, {});
}

TryZarn::~TryZarn() {
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    process_.waitForFinished(10000);
  }
  // A script that failed to take its world down must not leave it running.
  for (pid_t pid : programs_)
    if (!Ended(pid)) ::kill(pid, SIGKILL);
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(temporary_, ec);
}

bool TryZarn::Started() {
  const QRegularExpression last("everything in (\\S+) until the reader closes");
  for (QDeadlineTimer deadline(30000); !deadline.hasExpired();) {
    // Gives up as soon as no line arrives before the 30 s deadline runs out.
    if (!process_.canReadLine() && !process_.waitForReadyRead(int(deadline.remainingTime()))) break;
    while (process_.canReadLine()) {
      const QString line = QString::fromUtf8(process_.readLine());
      output_ += line;
      if (auto match = last.match(line); match.hasMatch()) {
        world_ = match.captured(1).toStdString();
        // Records the process tree at this point, so the destructor can kill those programs even
        // if Programs is never called again.
        Programs();
        return true;
      }
    }
  }
  return false;
}

const std::set<pid_t>& TryZarn::Programs(pid_t more) {
  // Merging keeps pids seen earlier even after they exit; more adds one that is outside the
  // script's tree.
  programs_.merge(ProcessTree(Pid()));
  if (more) programs_.insert(more);
  return programs_;
}

void TryZarn::EnterWorld() const {
  ::setenv("ZARN_REGISTRY_DIR", (world_ + "/registry").c_str(), 1);
  ::setenv("ZARN_PORT_MAP", (world_ + "/ports").c_str(), 1);
  ::setenv("ODBCINI", (world_ + "/odbc.ini").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", BusAddress().c_str(), 1);
}

bool TryZarn::Tell(const std::string& simulator, const std::string& command) const {
  // Truncates the file on each call; endl flushes, so the returned state reflects the write.
  std::ofstream input(fs::path(world_) / (simulator + ".in"));
  input << command << std::endl;
  return bool(input);
}

bool TryZarn::Finished(int& exitCode) {
  if (!process_.waitForFinished(20000)) return false;
  exitCode = process_.exitCode();
  // A crash still sets exitCode but returns false.
  return process_.exitStatus() == QProcess::NormalExit;
}
