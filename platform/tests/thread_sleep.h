#pragma once
// Whether a thread of this process sleeps in the given system call, as the kernel reports it:
// the event a test waits for when it needs another thread to have blocked.
#include <sys/types.h>

#include <fstream>
#include <string>

inline bool SleepsIn(pid_t thread, long systemCall) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  std::ifstream syscall(task + "/syscall"), stat(task + "/stat");
  long number = -1;
  std::string statLine;
  if (!(syscall >> number) || !std::getline(stat, statLine)) return false;
  const size_t end = statLine.rfind(')');
  return number == systemCall && end != std::string::npos && statLine.compare(end + 2, 1, "S") == 0;
}
