/*
 * Tests a serial-port device class against a pseudo-terminal that a scoped port map offers as
 * COM7, checking what arrives at the terminal's other end. COM12 is mapped to a path that does not
 * exist, and no other number is mapped. Every fixture test starts with the fixture's device
 * already holding COM7. Tests then set timeouts or line settings before they read, write or purge.
 * One test uses a real serial port and skips itself when the port is absent, and another opens a
 * regular file by path to see it refused.
 */
#include "com_device.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "pseudo_terminal.h"

using namespace platform;
using namespace std::chrono;

namespace {

struct ComDeviceTest : ::testing::Test {
  sim::PseudoTerminal pty;
  // COM7 leads to the pseudo-terminal and COM12 to a device path that is absent, so an open of
  // COM12 reaches the map and still fails.
  sim::ScopedPortMap map{{{7, pty.Path()}, {12, "/dev/zarn-no-such-device"}}};
  ComDevice device;

  // The open is asserted, so a test body never runs with a closed device. It also means a second
  // ComDevice that opens COM7 meets a port that is already held.
  void SetUp() override { ASSERT_EQ(device.Open("COM7"), 0); }

  // Both total constants get the same value, and the other CommTimeouts fields keep their
  // defaults. With SetReadTimeout(150), a one-byte read on a silent line returns success after
  // about 150 ms with a count of zero.
  void SetReadTimeout(uint32_t ms) {
    CommTimeouts t;
    t.readTotalConstant = ms;
    t.writeTotalConstant = ms;
    ASSERT_EQ(device.SetTimeouts(t), 0);
  }
};

}  // namespace

TEST_F(ComDeviceTest, OpensThroughTheMapOnly) {
  ComDevice other;
  // Both the \\.\COM12 form, whose mapped device is missing, and COM13, which has no entry, give
  // ENOENT. A failed open leaves the device closed.
  EXPECT_EQ(other.Open("\\\\.\\COM12"), ENOENT);
  EXPECT_EQ(other.Open("COM13"), ENOENT);
  EXPECT_FALSE(other.IsOpen());
}

TEST_F(ComDeviceTest, SecondOpenOfAHeldPortIsRefusedUntilClosed) {
  ComDevice second;
  // The fixture's device still holds COM7, so this open gets the port-in-use code and not an errno
  // value.
  EXPECT_EQ(second.Open("COM7"), PortInUseError);
  EXPECT_EQ(device.Close(), 0);
  EXPECT_EQ(device.Close(), 0);  // a closed device closes nothing
  EXPECT_EQ(second.Open("COM7"), 0);
}

TEST_F(ComDeviceTest, RawLineCarriesEveryByteUnchanged) {
  SetReadTimeout(500);
  std::vector<uint8_t> all(256);
  // All 256 byte values are sent, so the line's settings must pass control bytes and high bytes
  // through untouched for the comparison to hold.
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  size_t n;
  ASSERT_EQ(device.Write(all.data(), all.size(), n), 0);
  ASSERT_EQ(n, all.size());
  std::vector<uint8_t> got;
  // Bytes are taken one at a time because the terminal may deliver them in several parts. Each
  // byte has its own 500 ms wait.
  while (got.size() < all.size()) {
    auto b = pty.ReadByte(milliseconds(500));
    ASSERT_TRUE(b);
    got.push_back(*b);
  }
  EXPECT_EQ(got, all);

  pty.Write(all);
  std::vector<uint8_t> back(256);
  // One Read has to gather all 256 bytes within the 500 ms total constant set above, so the count
  // must equal the buffer size.
  ASSERT_EQ(device.Read(back.data(), back.size(), n), 0);
  EXPECT_EQ(n, back.size());
  EXPECT_EQ(back, all);
}

TEST_F(ComDeviceTest, LineSettingsRoundTrip) {
  LineSettings s;
  s.baudRate = 115200;
  s.stopBits = 2;  // a pseudo-terminal keeps 8N: parity cannot be seen here
  ASSERT_EQ(device.SetLineSettings(s), 0);
  LineSettings r;
  ASSERT_EQ(device.GetLineSettings(r), 0);
  EXPECT_EQ(r.baudRate, 115200u);
  EXPECT_EQ(r.stopBits, 2);
  EXPECT_FALSE(r.softwareFlow);
  // 12345 is not a rate the device accepts, so the call fails with EINVAL.
  s.baudRate = 12345;
  EXPECT_EQ(device.SetLineSettings(s), EINVAL);
}

// A pseudo-terminal has no modem lines to drive, yet SetLineSettings succeeds whether DTR and RTS
// are asked down or up.
TEST_F(ComDeviceTest, ALineWithoutModemControlIgnoresDtrAndRts) {
  LineSettings s;
  s.dtr = s.rts = false;
  EXPECT_EQ(device.SetLineSettings(s), 0);
  s.dtr = s.rts = true;
  EXPECT_EQ(device.SetLineSettings(s), 0);
}

// Modem control lines need a real UART; a machine without one skips this.
TEST(ComDeviceModemLines, DtrAndRtsFollowTheLineSettings) {
  ComDevice device;
  // OpenDevice takes a device path directly, without going through the COM port map.
  if (device.OpenDevice("/dev/ttyS0") != 0) GTEST_SKIP() << "no serial port /dev/ttyS0 to use";
  LineSettings r;
  ASSERT_EQ(device.GetLineSettings(r), 0);
  EXPECT_TRUE(r.dtr && r.rts);  // raised at open
  const struct {
    bool dtr, rts, hardwareFlow;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, false}};
  // Each case sets DTR and RTS on their own and reads both back, so each line must follow its own
  // setting.
  for (const auto& c : cases) {
    LineSettings s;
    s.dtr = c.dtr;
    s.rts = c.rts;
    ASSERT_EQ(device.SetLineSettings(s), 0);
    ASSERT_EQ(device.GetLineSettings(r), 0);
    EXPECT_EQ(r.dtr, c.dtr);
    EXPECT_EQ(r.rts, c.rts);
  }
}

TEST_F(ComDeviceTest, ReadWaitsTheTotalConstantForOneByte) {
  SetReadTimeout(150);
  uint8_t b;
  // The count starts at 99, so a Read that left it untouched would fail the check for zero.
  size_t n = 99;
  auto start = steady_clock::now();
  EXPECT_EQ(device.Read(&b, 1, n), 0);
  auto waited = duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_EQ(n, 0u);
  // 145 ms leaves 5 ms of slack below the 150 ms constant, and 400 ms bounds a wait that ran far
  // too long.
  EXPECT_GE(waited, 145);
  EXPECT_LT(waited, 400);

  // A byte that comes during the wait ends it; the wait is long enough for a loaded machine.
  SetReadTimeout(30000);
  // The byte comes after 60 ms, well inside the 30 s wait, so the Read must end as soon as it
  // arrives.
  std::thread late([this] {
    std::this_thread::sleep_for(milliseconds(60));
    pty.Write({0x42});
  });
  EXPECT_EQ(device.Read(&b, 1, n), 0);
  late.join();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(b, 0x42);
}

TEST_F(ComDeviceTest, ImmediateReadReturnsWhatIsQueued) {
  CommTimeouts t;
  // With readInterval at MaxTimeout and the other fields at their defaults, Read returns at once
  // with what is queued. Nothing is queued here, so the count of 9 must drop to 0.
  t.readInterval = MaxTimeout;
  ASSERT_EQ(device.SetTimeouts(t), 0);
  uint8_t buf[4];
  size_t n = 9;
  EXPECT_EQ(device.Read(buf, 4, n), 0);
  EXPECT_EQ(n, 0u);
}

// The read may wait up to 3 s, but the unplug after 50 ms must end it with EIO in under 1 s. A
// write after the hang-up must also fail.
TEST_F(ComDeviceTest, HangUpFailsTheReadAtOnce) {
  SetReadTimeout(3000);
  std::thread unplug([this] {
    std::this_thread::sleep_for(milliseconds(50));
    pty.Unplug();
  });
  uint8_t b;
  size_t n;
  auto start = steady_clock::now();
  EXPECT_EQ(device.Read(&b, 1, n), EIO);
  unplug.join();
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1000);
  EXPECT_NE(device.Write(&b, 1, n), 0);
}

TEST_F(ComDeviceTest, PurgeDropsPendingInput) {
  SetReadTimeout(100);
  pty.Write({1, 2, 3});  // on the line once written, though a read might not see it yet
  // All four purge flags are passed together, so the 100 ms read after them must find none of the
  // three bytes.
  EXPECT_EQ(device.Purge(PurgeRxAbort | PurgeRxClear | PurgeTxAbort | PurgeTxClear), 0);
  uint8_t b;
  size_t n;
  EXPECT_EQ(device.Read(&b, 1, n), 0);
  EXPECT_EQ(n, 0u);
  // Setting the queue sizes is only checked to succeed.
  EXPECT_EQ(device.SetQueueSizes(4096, 4096), 0);
}

// A regular file opened by path is refused with ENOTTY and leaves the device closed. The file is
// removed afterwards.
TEST(ComDeviceFile, NonTerminalIsRefused) {
  const char* path = "/tmp/zarn-not-a-tty";
  std::ofstream(path) << "x";
  ComDevice d;
  EXPECT_EQ(d.OpenDevice(path), ENOTTY);
  EXPECT_FALSE(d.IsOpen());
  std::remove(path);
}
