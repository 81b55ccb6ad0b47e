/*
 * Builds the table of COM numbers and the devices behind them, and reports which of those devices
 * are there right now. Load takes the map file from the environment and reads it. It then parses
 * the file, falls back to the built-in defaults when the file is missing, or returns an empty map
 * that carries the read failure. Parse and Defaults both insert through Add, which keeps entries
 * sorted by COM number, so Entries and PresentPorts come out in that order. Presence and the
 * cdc_acm check are read from sysfs through the device's canonical path.
 */
#include "port_map.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "open_for_reading.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<unsigned> ParseNumber(const std::string& digits) {
  // Nine digits at most keep n below 10^9, so it cannot overflow; leading zeros pass, so "COM007"
  // gives 7.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + unsigned(c - '0');
  }
  return n;
}

std::string ReadFailure(int error) {
  switch (error) {
    case EISDIR:
    case NotARegularFile: return "it is no regular file";
    case EFBIG: return "it is larger than " + std::to_string(MaxPortMapFile >> 10) + " KB";
    default: return ReadErrorText(error);
  }
}

}  // namespace

std::optional<unsigned> ComNumberFromFileName(const std::string& fileName) {
  std::string name = Lower(fileName);
  // rfind at position 0 tests only the start: "\\.\com12" loses its device prefix and gives 12.
  if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
  if (name.rfind("com", 0) != 0) return std::nullopt;
  return ParseNumber(name.substr(3));
}

std::optional<unsigned> MapComNumber(const std::string& name) {
  auto number = ComNumberFromFileName(name);
  // The parse itself accepts 0 and large numbers; COM0 and, say, "COM256" are refused here.
  if (!number || *number == 0 || *number > 255) return std::nullopt;
  return number;
}

bool IsCdcAcmDevice(const std::string& device) {
  std::error_code ec;
  fs::path real = fs::canonical(device, ec);
  if (ec) return false;
  // The tty name comes from the resolved path, so a symlink to the node still finds its sysfs
  // entry; the driver link resolves to a directory named after the driver.
  fs::path driver = fs::path("/sys/class/tty") / real.filename() / "device" / "driver";
  fs::path target = fs::canonical(driver, ec);
  return !ec && target.filename() == "cdc_acm";
}

bool DevicePresent(const std::string& device) {
  std::error_code ec;
  fs::path real = fs::canonical(device, ec);
  if (ec) return false;
  // Legacy serial nodes exist whether or not a UART answers behind them; the kernel
  // reports such a port's type as 0 (unknown).
  if (real.filename().string().rfind("ttyS", 0) == 0) {
    std::ifstream type(fs::path("/sys/class/tty") / real.filename() / "type");
    int kind = -1;
    // A missing or unreadable type file fails the extraction, and the port then counts as present.
    if (type >> kind && kind == 0) return false;
  }
  return true;
}

std::string PortMap::FilePath() {
  // An empty variable counts as unset, as it does for XDG_CONFIG_HOME.
  if (const char* p = std::getenv(PortMapVariable); p && *p) return p;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/zarn/ports";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.config/zarn/ports";
}

PortMap PortMap::Load() {
  const std::string path = FilePath();
  std::string text;
  const int error = ReadRegularFile(path, MaxPortMapFile, text);
  if (error == 0) return Parse(text);
  // ENOTDIR means some part of the path is a file rather than a folder, which counts as a missing
  // map.
  if (error == ENOENT || error == ENOTDIR) return Defaults();
  // A map that is there stands for the administrator's ports: none rather than others.
  PortMap map;
  map.problems_.push_back("the map file \"" + path + "\" cannot be read: " + ReadFailure(error));
  return map;
}

PortMap PortMap::Defaults() {
  PortMap map;
  // COM1-4 are ttyS0-3, COM5-9 are ttyUSB0-4 and COM10-29 are ttyACM0-19; only the ACM ports count
  // as virtual.
  for (unsigned i = 0; i < 4; ++i) map.Add({1 + i, "/dev/ttyS" + std::to_string(i), false});
  for (unsigned i = 0; i < 5; ++i) map.Add({5 + i, "/dev/ttyUSB" + std::to_string(i), false});
  for (unsigned i = 0; i < 20; ++i) map.Add({10 + i, "/dev/ttyACM" + std::to_string(i), true});
  return map;
}

// One entry a line: "COM7 /dev/ttyUSB0", optionally followed by "vcp" or "serial".
// Without a kind, a device driven by cdc_acm counts as a virtual port.
PortMap PortMap::Parse(const std::string& text) {
  PortMap map;
  std::istringstream lines(text);
  std::string line;
  int lineNumber = 0;
  while (std::getline(lines, line)) {
    ++lineNumber;
    // A '#' cuts off the rest of the line, so blank and comment-only lines have no first word and
    // are skipped without a problem.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string name, device, kind, extra;
    if (!(words >> name)) continue;
    auto problem = [&](const std::string& what) {
      map.problems_.push_back("line " + std::to_string(lineNumber) + ": " + what);
    };
    auto number = MapComNumber(name);
    if (!number) {
      problem("\"" + name + "\" is not a COM port name (COM1 to COM255)");
      continue;
    }
    // front() is reached only after the extraction succeeded, so device is non-empty there.
    if (!(words >> device) || device.front() != '/') {
      problem("COM" + std::to_string(*number) + " needs an absolute device path");
      continue;
    }
    words >> kind;
    // A fourth word rejects the whole line, even when the kind is valid.
    if (words >> extra) {
      problem("unexpected text \"" + extra + "\"");
      continue;
    }
    bool isVirtual;
    if (kind.empty()) isVirtual = IsCdcAcmDevice(device);
    else if (Lower(kind) == "vcp") isVirtual = true;
    else if (Lower(kind) == "serial") isVirtual = false;
    else {
      problem("unknown port kind \"" + kind + "\" (vcp or serial)");
      continue;
    }
    // The first mapping of a number wins; a later one is reported and dropped.
    if (map.Find(*number)) {
      problem("COM" + std::to_string(*number) + " is mapped twice");
      continue;
    }
    map.Add({*number, device, isVirtual});
  }
  return map;
}

void PortMap::Add(PortEntry entry) {
  // Keeps entries_ sorted by number, which PresentPorts and Entries rely on for their order.
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry.number,
                             [](const PortEntry& e, unsigned n) { return e.number < n; });
  entries_.insert(at, std::move(entry));
}

std::optional<PortEntry> PortMap::Find(unsigned number) const {
  for (const auto& e : entries_)
    if (e.number == number) return e;
  return std::nullopt;
}

std::vector<PortEntry> PortMap::PresentPorts() const {
  std::vector<PortEntry> present;
  for (const auto& e : entries_)
    if (DevicePresent(e.device)) present.push_back(e);
  return present;
}

}  // namespace platform
