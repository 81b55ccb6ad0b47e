/*
 * Simulates a seal's command engine: it decodes link requests, checks their MACs against the
 * current key-set and chaining value, runs the command on in-memory state and builds the
 * encrypted, MAC'd reply. One Engine holds the keys, chaining value, clock offset, logs, pad,
 * operators, queued faults and the command history, all behind one mutex. SimulatedSeal shares
 * that Engine with the link handler through a shared_ptr. Each request goes through Handle, which
 * takes a queued fault, may stop or spoil the reply, and always appends a command record and wakes
 * waiters. The free functions hold the cipher, hash and MAC formulas used by both the engine and
 * tests.
 */
#include "seal_sim.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "erase_code.h"
#include "hash_key.h"

namespace sim {

namespace {

constexpr uint32_t HalfDay = 43200;
// Type letters travel as 16-bit little-endian values, so 'D' becomes 0x0044.
constexpr uint16_t Letter(char c) { return uint16_t(uint8_t(c)); }

// All multi-byte fields are little-endian, for example Put32(p, 0x11223344) stores 44 33 22 11.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Builds two upper-case hex digits per byte, so {0x0A, 0xFF} gives "0AFF".
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    s += two;
  }
  return s;
}

// Runs the cipher in place with padding off, so length must be a whole number of cipher blocks or
// the final step fails. The result lands in a separate buffer with 32 bytes of slack and is copied
// back only when every step succeeds and exactly length bytes came out; otherwise data is left
// untouched.
bool Ecb(const EVP_CIPHER* cipher, const uint8_t* key, uint8_t* data, size_t length, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  std::vector<uint8_t> out(length + 32);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, data, int(length)) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1 && size_t(n + tail) == length;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) std::memcpy(data, out.data(), length);
  return ok;
}

// Throws instead of returning weak bytes when libcrypto cannot supply randomness.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  if (RAND_bytes(v.data(), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return v;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Wall-clock seconds of the local time since 2000-01-01 00:00 local time: the seal
// counts the computer's local time with no zone or daylight-saving step.
double LocalSecondsNow() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::time_t secs = std::time_t(us / 1000000);
  std::tm local{};
  localtime_r(&secs, &local);
  // Subtracting 10957 moves the day count from the 1970 origin to the 2000-01-01 origin that the
  // seal time uses.
  int64_t days = DaysFromCivil(local.tm_year + 1900, unsigned(local.tm_mon + 1), unsigned(local.tm_mday)) - 10957;
  // The microsecond remainder keeps sub-second precision, which the status clock-edge wait and
  // llround depend on.
  return double(days) * 86400.0 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + double(us % 1000000) / 1e6;
}

// Rounds to whole seconds, so 99.5 becomes 100. Non-positive inputs become second 0, and values
// above 32 bits saturate at 0xFFFFFFFF before conversion.
uint32_t SecondsToSealTime(double seconds) {
  long long s = std::llround(seconds);
  return s <= 0 ? SimSealTime(0) : SimSealTime(uint32_t(std::min<long long>(s, 0xFFFFFFFFll)));
}

// Fills the 96-byte status template. Bytes 4-11 (time and operators) are left zero here because
// Status() writes them on every read.
SealStatusRecord DefaultStatus(uint32_t serial, uint32_t now) {
  SealStatusRecord r{};
  uint8_t* p = r.data();
  Put32(p + 0, serial);
  p[12] = 0x00;  // wire closed, housing closed, protection safe, no external power
  p[13] = 21;    // degrees
  p[14] = 36;    // external battery 3.6 V
  p[15] = 35;    // battery 3.5 V
  const uint8_t batteryId[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  std::memcpy(p + 26, batteryId, 8);
  std::memcpy(p + 34, "LiSOCl2", 7);
  Put16(p + 42, 324);  // 2024-03
  Put32(p + 44, 1234567);
  Put16(p + 48, 1123);  // 2023-11
  Put32(p + 50, 250500);
  // Only the low 16 bits of the seal time, the half-day count, are kept, so the dated fields below
  // lie a fixed number of half-days before now.
  uint16_t halfDays = uint16_t(now);
  Put16(p + 54, uint16_t(halfDays - 400));
  Put16(p + 56, uint16_t(halfDays - 300));
  Put16(p + 58, uint16_t(int16_t(-3)));
  Put16(p + 60, 12);
  Put16(p + 62, 420);
  Put16(p + 64, 512);
  Put16(p + 66, 800);
  Put16(p + 68, uint16_t(halfDays - 500));
  std::memcpy(p + 70, "LD-0042", 7);
  Put32(p + 86, 0);
  p[90] = 1;
  return r;
}

// Indexed by SealLog. Each log fills exactly 48 bytes per page (12x4, 8x6, 6x8), the space from
// byte 16 to the end of a 64-byte page.
constexpr uint8_t PageType[3] = {'F', 'S', 'H'};
constexpr size_t EntrySize[3] = {4, 6, 8};
constexpr size_t EntriesPerPage[3] = {12, 8, 6};

}  // namespace

// Example: s = 129700 = 3*43200 + 100 gives low half 3 and high half 43200 - 100 = 43100. The high
// half is always 1..43200, so the packed value is never 0.
uint32_t SimSealTime(uint32_t s) { return (HalfDay - s % HalfDay) << 16 | (s / HalfDay & 0xFFFF); }

// Inverts SimSealTime: for (43100 << 16) | 3 this gives 3*43200 + 43200 - 43100 = 129700.
uint32_t SimSealSeconds(uint32_t t) { return (t & 0xFFFF) * HalfDay + HalfDay - (t >> 16); }

// ---- SealKeyset ----

std::string SealKeyset::KeyHex(SealKeyType type) const { return Hex(Key(type).data(), 16); }
std::string SealKeyset::QuarelHex() const { return Hex(quarel.data(), 8); }

// Layout: bytes 0-3 number, 4-7 time, 8-71 the four keys in SealKeyType order, 72-79 Quarel.
// FromRecord reads the same offsets back.
SealKeysetRecord SealKeyset::Record() const {
  SealKeysetRecord r{};
  Put32(r.data(), number);
  Put32(r.data() + 4, time);
  for (size_t k = 0; k < 4; ++k) std::memcpy(r.data() + 8 + 16 * k, keys[k].data(), 16);
  std::memcpy(r.data() + 72, quarel.data(), 8);
  return r;
}

SealKeyset SealKeyset::FromRecord(const SealKeysetRecord& r) {
  SealKeyset k;
  k.number = Get32(r.data());
  k.time = Get32(r.data() + 4);
  for (size_t i = 0; i < 4; ++i) std::memcpy(k.keys[i].data(), r.data() + 8 + 16 * i, 16);
  std::memcpy(k.quarel.data(), r.data() + 72, 8);
  return k;
}

// One 72-byte draw supplies the 64 key bytes followed by the 8 Quarel bytes.
SealKeyset SealKeyset::Random(uint32_t number, uint32_t time) {
  SealKeyset k;
  k.number = number;
  k.time = time;
  auto bytes = RandomBytes(72);
  for (size_t i = 0; i < 4; ++i) std::memcpy(k.keys[i].data(), bytes.data() + 16 * i, 16);
  std::memcpy(k.quarel.data(), bytes.data() + 64, 8);
  return k;
}

// ---- The formulas ----

bool SealCipher(const SealKey16& key, size_t blockSize, uint8_t* data, size_t length, bool encrypt) {
  // Rejects any block size other than 8 or 16, and lengths that are not whole blocks, before
  // libcrypto is touched.
  if ((blockSize != 8 && blockSize != 16) || length % blockSize) return false;
  // Empty data succeeds without creating a cipher context.
  if (length == 0) return true;
  // Two-key triple DES is K1, K2, K1 (DES-EDE); AES-128 for the 16-byte blocks.
  return Ecb(blockSize == 16 ? EVP_aes_128_ecb() : EVP_des_ede_ecb(), key.data(), data, length, encrypt);
}

// A CBC-MAC: value is both the start value and the result, each 8-byte block is XORed in and then
// encrypted. On failure it returns false with value partly updated.
bool SealHash(const uint8_t* data, size_t blocks, uint8_t value[8]) {
  // Single DES from the default provider: three-key DES-EDE with the same key three times.
  uint8_t key[24];
  for (int i = 0; i < 3; ++i) std::memcpy(key + 8 * i, HashKeyBytes, 8);
  for (size_t b = 0; b < blocks; ++b) {
    for (int k = 0; k < 8; ++k) value[k] ^= data[8 * b + k];
    if (!Ecb(EVP_des_ede3_ecb(), key, value, 8, true)) return false;
  }
  return true;
}

namespace {

// Copies the chaining value and XORs the command into byte 0, the option into byte 2 and the CRC
// of the plain data into bytes 4 and 6, low byte first. The chain must therefore hold at least 7
// bytes, which 8 and 16 both do.
std::vector<uint8_t> FoldedChain(const std::vector<uint8_t>& chain, uint8_t command, uint8_t option,
                                 const uint8_t* plain, size_t length) {
  std::vector<uint8_t> b = chain;
  uint16_t crc = Crc16Xmodem(plain, length);
  b[0] ^= command;
  b[2] ^= option;
  b[4] ^= uint8_t(crc);
  b[6] ^= uint8_t(crc >> 8);
  return b;
}

}  // namespace

// Decrypts the folded chain so that the seal, which only encrypts, recovers the folded chain by
// encrypting the MAC with the Authorization key. Returns empty on a cipher failure.
std::vector<uint8_t> SealRequestMac(const SealKeyset& keys, const std::vector<uint8_t>& chain, uint8_t command,
                                    uint8_t option, const std::vector<uint8_t>& plainData) {
  auto b = FoldedChain(chain, command, option, plainData.data(), plainData.size());
  if (!SealCipher(keys.Key(Authorization), b.size(), b.data(), b.size(), false)) return {};
  return b;
}

std::vector<uint8_t> SealReplyMac(const SealKeyset& keys, const std::vector<uint8_t>& previousChain,
                                  const std::vector<uint8_t>& plainData) {
  std::vector<uint8_t> v = previousChain;
  const size_t n = v.size();
  // A chain of the wrong size or data that is not whole blocks yields an empty MAC rather than a
  // partial one.
  if ((n != 8 && n != 16) || plainData.size() % n) return {};
  if (n == 8) {
    if (!SealHash(plainData.data(), plainData.size() / 8, v.data()) ||
        !SealCipher(keys.Key(Identification), 8, v.data(), 8, true))
      return {};
    return v;
  }
  // The 16-byte form is a plain AES CBC-MAC started from the previous chain, for example two
  // blocks give E(E(chain^d0)^d1).
  for (size_t at = 0; at < plainData.size(); at += 16) {
    for (size_t k = 0; k < 16; ++k) v[k] ^= plainData[at + k];
    if (!SealCipher(keys.Key(Identification), 16, v.data(), 16, true)) return {};
  }
  return v;
}

// Bytes 8-15 are skipped in both forms, so the signature never covers itself. Any cipher failure
// returns eight zero bytes.
SealKey8 SealPageSignature(const SealKeyset& keys, size_t blockSize, const SealPage& page) {
  SealKey8 f{};
  if (blockSize == 8) {
    std::memcpy(f.data(), page.data(), 8);
    if (!SealHash(page.data() + 16, 6, f.data()) || !SealCipher(keys.Key(Authentication), 8, f.data(), 8, true))
      return {};
    return f;
  }
  // The 16-byte form starts from page bytes 0-7 padded with zeros and chains AES over the three
  // 16-byte blocks at 16, 32 and 48.
  uint8_t d[16] = {};
  std::memcpy(d, page.data(), 8);
  SealKey16 block;
  for (size_t at = 16; at < 64; at += 16) {
    for (size_t k = 0; k < 16; ++k) block[k] = uint8_t(d[k] ^ page[at + k]);
    if (!SealCipher(keys.Key(Authentication), 16, block.data(), 16, true)) return {};
    std::memcpy(d, block.data(), 16);
  }
  // Folds the final 16-byte state to 8 bytes by XORing its two halves.
  for (size_t i = 0; i < 8; ++i) f[i] = uint8_t(d[i] ^ d[i + 8]);
  return f;
}

// ---- The engine ----

struct SimulatedSeal::Engine {
  // A ring of log pages lowest..highest, with current the page being filled and count the total
  // entries ever added.
  struct Log {
    uint8_t lowest = 0, highest = 0, current = 0;
    uint32_t count = 0;
    uint16_t sequence = 0;  // pages begun, kept in the page header
  };
  struct QueuedFault {
    char request;
    SealFaultSpec spec;
  };

  const uint32_t serial;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  uint8_t major, minor;
  SealKeyset keyset;
  // The low byte of the next created key-set number; it wraps from 255 to 0.
  uint8_t nextIndex;
  // Always Block() bytes long. It is replaced by each challenge and by each reply that runs to the
  // 'R' stage; refusals leave it as it is.
  std::vector<uint8_t> chain;
  // Seconds added to the computer's local time to get the seal clock.
  double offset = 0;
  bool stableClock = true;
  bool loggedOn = false;
  uint16_t operator1 = 0, operator2 = 0;
  SealStatusRecord status;
  Log logs[3];
  std::array<SealPage, 256> pages{};
  // Entries written on each page, reset only by StartPage.
  std::array<uint8_t, 256> used{};
  uint8_t extendedStatus = 0;
  std::vector<SealPage> pad;
  // Pending faults in injection order; TakeFault takes the first one that matches.
  std::deque<QueuedFault> faults;
  std::vector<SealCommandRecord> commands;

  Engine(uint32_t s, uint8_t maj, uint8_t min) : serial(s), major(maj), minor(min) {
    uint32_t now = SecondsToSealTime(LocalSecondsNow());
    // The first key-set is numbered serial << 8 | 1, so the next created one continues at index 2.
    keyset = SealKeyset::Random(serial << 8 | 1, now);
    nextIndex = 2;
    chain = RandomBytes(Block());
    status = DefaultStatus(serial, now);
    SetLogPages(SealLog::SealEvents, 0, 15);
    SetLogPages(SealLog::SystemEvents, 16, 31);
    SetLogPages(SealLog::Health, 32, 47);
    pad.assign(4, SealPage{});
  }

  // Protocol major version 3 and above uses AES with 16-byte blocks; lower versions use triple DES
  // with 8-byte blocks.
  size_t Block() const { return major >= 3 ? 16 : 8; }
  uint32_t NowLocked() const { return SecondsToSealTime(LocalSecondsNow() + offset); }

  // Page header: bytes 0-1 hold the log's running page sequence, byte 2 the log letter, byte 3 the
  // page number. Bytes 4-7 receive the time of the first entry, and 8-15 the signature when the
  // page is sent.
  void StartPage(size_t log, uint8_t page) {
    pages[page] = {};
    used[page] = 0;
    Put16(pages[page].data(), logs[log].sequence++);
    pages[page][2] = PageType[log];
    pages[page][3] = page;
  }

  void SetLogPages(SealLog which, uint8_t lowest, uint8_t highest) {
    size_t log = size_t(which);
    // Resets the count and sequence to zero and clamps highest to at least lowest, so (5, 2)
    // becomes the single page 5. Every page of the ring is then restarted with sequence 0, 1, 2
    // and so on.
    logs[log] = Log{lowest, std::max(lowest, highest), lowest, 0, 0};
    for (unsigned p = lowest; p <= logs[log].highest; ++p) StartPage(log, uint8_t(p));
  }

  void AddEntry(SealLog which, uint32_t time, const uint8_t* entry) {
    size_t log = size_t(which);
    Log& l = logs[log];
    // When the current page is full the log moves to the next page, wrapping from highest back to
    // lowest, and clears it. The oldest entries are therefore overwritten.
    if (used[l.current] >= EntriesPerPage[log]) {
      l.current = l.current >= l.highest ? l.lowest : uint8_t(l.current + 1);
      StartPage(log, l.current);
    }
    SealPage& page = pages[l.current];
    // The page time is set only by the first entry on a page.
    if (used[l.current] == 0) Put32(page.data() + 4, time);
    std::memcpy(page.data() + 16 + EntrySize[log] * used[l.current], entry, EntrySize[log]);
    ++used[l.current];
    ++l.count;
  }

  // Refuses page numbers outside every log's range. It signs a copy, so the stored page keeps its
  // own bytes 8-15.
  std::optional<SealPage> SignedPage(uint8_t number) const {
    bool inLog = false;
    for (const Log& l : logs) inLog |= number >= l.lowest && number <= l.highest;
    if (!inLog) return std::nullopt;
    SealPage page = pages[number];
    SealKey8 sig = SealPageSignature(keyset, Block(), page);
    std::memcpy(page.data() + 8, sig.data(), 8);
    return page;
  }

  // The three logs use blocks at bytes 0, 8 and 16; bytes 6, 14, 20 and 24-31 stay zero.
  SealLogInfoRecord LogInfo() const {
    SealLogInfoRecord r{};
    Put32(r.data() + 0, logs[0].count);
    r[4] = logs[0].lowest;
    r[5] = logs[0].highest;
    r[7] = logs[0].current;
    Put32(r.data() + 8, logs[1].count);
    r[12] = logs[1].lowest;
    r[13] = logs[1].highest;
    r[15] = logs[1].current;
    // The health count is only 16 bits wide and saturates, so 70000 entries report 65535.
    Put16(r.data() + 16, uint16_t(std::min<uint32_t>(logs[2].count, 0xFFFF)));
    r[18] = logs[2].lowest;
    r[19] = logs[2].highest;
    r[21] = logs[2].current;
    r[22] = uint8_t(pad.size());
    r[23] = extendedStatus;
    return r;
  }

  // Starts from the template and overwrites the time and operator fields with live values on every
  // call.
  SealStatusRecord Status() const {
    SealStatusRecord r = status;
    Put32(r.data() + 4, NowLocked());
    Put16(r.data() + 8, operator1);
    Put16(r.data() + 10, operator2);
    return r;
  }

  // AnyRequest entries match every request. A copy is returned before the decrement, so a spec
  // with times 2 fires twice and is then erased. Specs with times 0 or less are never erased.
  std::optional<SealFaultSpec> TakeFault(char request) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->request != request && it->request != AnyRequest) continue;
      SealFaultSpec spec = it->spec;
      if (it->spec.times > 0 && --it->spec.times == 0) faults.erase(it);
      return spec;
    }
    return std::nullopt;
  }

  // A 12-byte refusal with 'D' at bytes 0-1, zeros, and the signed reason at bytes 10-11.
  static std::vector<uint8_t> Refusal(int16_t reason) {
    std::vector<uint8_t> p(12, 0);
    Put16(p.data(), Letter('D'));
    Put16(p.data() + 10, uint16_t(reason));
    return p;
  }

  // Waits so that the clock is read a quarter second or more away from a rounding edge.
  void SteadyClockForStatus(const SealRequest& request) {
    double offsetNow;
    {
      std::lock_guard lock(mutex);
      size_t b = Block();
      const auto& p = request.payload;
      // Only status transactions ('Q' with command 'S') wait; malformed payloads fall through to
      // the normal checks.
      if (!stableClock || p.size() < 4 + b || Get16(p.data()) != Letter('Q') || p[2 + b] != 'S') return;
      offsetNow = offset;
    }
    double s = LocalSecondsNow() + offsetNow;
    double frac = s - std::floor(s);
    // Example: a fraction of 0.3 waits 0.2 s plus 2 ms, so the read lands just after the half
    // second. Fractions outside 0.25-0.5 do not wait. The sleep runs without the lock so other
    // calls are not held up.
    if (frac >= 0.25 && frac < 0.5)
      std::this_thread::sleep_for(std::chrono::microseconds(long((0.5 - frac) * 1e6) + 2000));
  }

  std::optional<SealReply> Handle(const SealRequest& request) {
    SteadyClockForStatus(request);
    std::unique_lock lock(mutex);
    SealCommandRecord record;
    record.receiver = request.receiver;
    // Every path returns through done, so each request, even a silent one, leaves a record and
    // wakes WaitForCommands.
    auto done = [&](std::optional<SealReply> reply) {
      commands.push_back(std::move(record));
      changed.notify_all();
      return reply;
    };
    const auto& p = request.payload;
    // A payload too short to carry a type gets no reply.
    if (p.size() < 2) return done(std::nullopt);
    const uint16_t type = Get16(p.data());
    record.type = type < 0x80 ? char(type) : '?';

    // The search carries 32 serials at bytes 10-137. A listed seal stays silent and consumes no
    // fault.
    if (type == Letter('I') && p.size() == 138) {
      // A seal search: answer unless already listed.
      for (size_t at = 10; at < 138; at += 4)
        if (Get32(p.data() + at) == serial) return done(std::nullopt);
      auto fault = TakeFault(FindRequests);
      if (auto early = EarlyFault(record, fault)) return done(*early);
      std::vector<uint8_t> reply(6);
      Put16(reply.data(), Letter('I'));
      Put32(reply.data() + 2, serial);
      return done(Finish(record, fault, std::move(reply)));
    }
    // A challenge draws a fresh chaining value and returns it with the serial, key-set number and
    // time, and the version bytes.
    if (type == Letter('G')) {
      auto fault = TakeFault('G');
      if (auto early = EarlyFault(record, fault)) return done(*early);
      chain = RandomBytes(Block());
      std::vector<uint8_t> reply(16 + Block());
      Put16(reply.data(), Letter('C'));
      Put32(reply.data() + 2, serial);
      Put32(reply.data() + 6, keyset.number);
      Put32(reply.data() + 10, keyset.time);
      reply[14] = major;
      reply[15] = minor;
      std::memcpy(reply.data() + 16, chain.data(), Block());
      return done(Finish(record, fault, std::move(reply)));
    }
    // Any type other than the handled ones is refused with reason 4, after any queued AnyRequest
    // fault has had its chance.
    if (type != Letter('Q')) {
      auto fault = TakeFault(AnyRequest);
      if (auto early = EarlyFault(record, fault)) return done(*early);
      record.refusal = 4;
      return done(Finish(record, fault, Refusal(4)));
    }
    return done(Transaction(record, p));
  }

  // Faults that stop the request before it runs; no value means it runs.
  std::optional<std::optional<SealReply>> EarlyFault(SealCommandRecord& record,
                                                     const std::optional<SealFaultSpec>& fault) {
    // The outer empty value means run the request; an inner empty reply means stay silent.
    if (!fault) return std::nullopt;
    record.fault = fault->fault;
    switch (fault->fault) {
      case SealFault::Silence:
        return std::optional<SealReply>{};
      case SealFault::Refuse:
        record.refusal = int16_t(fault->param);
        return SealReply{Refusal(int16_t(fault->param)), {}};
      case SealFault::ShortRefusal: {
        auto r = Refusal(1);
        // The length is clamped to 2..11 (2 when param is 0), so the refusal is always cut before
        // the end of its reason field.
        r.resize(size_t(std::clamp<int32_t>(fault->param ? fault->param : 2, 2, 11)));
        return SealReply{r, {}};
      }
      default:
        return std::nullopt;
    }
  }

  // Spoils a reply of a request that ran.
  std::optional<SealReply> Finish(SealCommandRecord& record, const std::optional<SealFaultSpec>& fault,
                                  std::vector<uint8_t> reply) {
    SealReply out{std::move(reply), {}};
    if (!fault) return out;
    record.fault = fault->fault;
    switch (fault->fault) {
      case SealFault::WrongType:
        Put16(out.payload.data(), uint16_t(fault->param ? fault->param : 'X'));
        break;
      case SealFault::WrongLength: {
        int32_t d = fault->param ? fault->param : 1;
        // Negative deltas remove at most the whole payload, so a 6-byte reply with delta -10
        // becomes empty instead of underflowing.
        if (d > 0) out.payload.resize(out.payload.size() + size_t(d), 0);
        else out.payload.resize(out.payload.size() - std::min(out.payload.size(), size_t(-d)));
        break;
      }
      case SealFault::FlipMac:
        // Only 'R' replies longer than 2 + 2b bytes carry a MAC, at offset 2 + b, after the next
        // chaining value.
        if (out.payload.size() > 2 + 2 * Block() && Get16(out.payload.data()) == Letter('R'))
          out.payload[2 + Block()] ^= 0x01;
        break;
      case SealFault::ForeignSerial:
        out.fault = {LinkFault::ForeignSender, uint32_t(fault->param)};
        break;
      case SealFault::Delay:
        out.fault = {LinkFault::Late, uint32_t(fault->param)};
        break;
      case SealFault::LostReply:
        return std::nullopt;
      case SealFault::Link:
        out.fault = fault->link;
        break;
      default:
        break;
    }
    return out;
  }

  std::optional<SealReply> Transaction(SealCommandRecord& record, const std::vector<uint8_t>& p) {
    const size_t b = Block();
    if (p.size() < 4 + b) {
      auto fault = TakeFault(AnyRequest);
      if (auto early = EarlyFault(record, fault)) return *early;
      record.refusal = 4;
      return Finish(record, fault, Refusal(4));
    }
    const uint8_t* mac = p.data() + 2;
    // Transaction layout: type at 0-1, MAC at 2..2+b-1, command at 2+b, option at 3+b, then the
    // data.
    const uint8_t command = p[2 + b], option = p[3 + b];
    record.command = char(command);
    record.option = option;
    std::vector<uint8_t> data(p.begin() + long(4 + b), p.end());
    // Faults for transactions are matched by command letter, so AnyRequest entries also match
    // here.
    auto fault = TakeFault(char(command));

    // The request MAC, over the plain data.
    bool wellFormed = data.size() % b == 0;
    // An erase is authorised by the erase code in the MAC's first 8 bytes, with any remaining MAC
    // bytes zero, instead of a computed MAC. Its data is not decrypted.
    if (command == 'E') {
      bool code = std::memcmp(mac, SealEraseCode, 8) == 0 && std::all_of(mac + 8, mac + b, [](uint8_t x) { return x == 0; });
      record.mac = code ? MacVerdict::EraseCode : MacVerdict::Bad;
    } else if (wellFormed) {
      // The reader sends D(plain), so encrypting with the Encryption key recovers the plain data
      // before the CRC is taken. When data is not whole blocks the verdict stays None.
      SealCipher(keyset.Key(Encryption), b, data.data(), data.size(), true);
      auto expected = FoldedChain(chain, command, option, data.data(), data.size());
      std::vector<uint8_t> m(mac, mac + b);
      SealCipher(keyset.Key(Authorization), b, m.data(), b, true);
      record.mac = m == expected ? MacVerdict::Good : MacVerdict::Bad;
    }
    // The decoded data is recorded before early faults, so silenced or refused requests still show
    // what was sent.
    record.data = data;
    if (auto early = EarlyFault(record, fault)) return *early;

    auto refuse = [&](int16_t reason) {
      record.refusal = reason;
      return Finish(record, fault, Refusal(reason));
    };
    // Malformed data (reason 4) is checked before a bad MAC (reason 1). Refusals go through
    // Finish, so reply-spoiling faults still apply to them.
    if (!wellFormed) return refuse(4);
    if (record.mac == MacVerdict::Bad) return refuse(1);

    // L and T carry exactly one block, W a 64-byte pad page, and every other known command no
    // data.
    size_t expectedLength = 0;
    switch (command) {
      case 'L':
      case 'T':
        expectedLength = b;
        break;
      case 'W':
        expectedLength = 64;
        break;
      case 'O':
      case 'S':
      case 'I':
      case 'P':
      case 'K':
      case 'R':
      case 'E':
        break;
      default:
        return refuse(4);
    }
    if (data.size() != expectedLength) return refuse(4);

    std::vector<uint8_t> replyData;
    std::optional<SealKeyset> switchTo;
    switch (command) {
      case 'L':
        operator1 = Get16(data.data());
        operator2 = Get16(data.data() + 2);
        loggedOn = true;
        break;
      case 'O':
        loggedOn = false;
        operator1 = operator2 = 0;
        break;
      case 'S': {
        auto r = Status();
        replyData.assign(r.begin(), r.end());
        break;
      }
      case 'T': {
        uint32_t t = Get32(data.data());
        uint32_t high = t >> 16;
        // A high half outside 1..43200 cannot come from SimSealTime and is refused with 1901.
        if (high == 0 || high > HalfDay) return refuse(1901);
        // Sets the offset so that the seal clock reads the sent time at this moment.
        offset = double(SimSealSeconds(t)) - LocalSecondsNow();
        break;
      }
      case 'I': {
        auto r = LogInfo();
        replyData.assign(r.begin(), r.end());
        break;
      }
      case 'P': {
        // The option byte is the page number; reason 3 is returned for a page outside every log.
        auto page = SignedPage(option);
        if (!page) return refuse(3);
        // The signature is altered before the reply MAC is computed, so the MAC still matches the
        // altered page.
        if (fault && fault->fault == SealFault::FlipSignature) (*page)[8] ^= 0x01;
        replyData.assign(page->begin(), page->end());
        break;
      }
      case 'K': {
        // The reply carries the new key-set's record but is MAC'd and encrypted under the current
        // keys; the switch happens only after the reply is built.
        switchTo = SealKeyset::Random(serial << 8 | nextIndex, NowLocked());
        nextIndex = uint8_t(nextIndex + 1);
        auto r = switchTo->Record();
        replyData.assign(r.begin(), r.end());
        break;
      }
      case 'W':
        // Pad pages are addressed by the option byte and refused with 3 beyond the current pad
        // count.
        if (option >= pad.size()) return refuse(3);
        std::memcpy(pad[option].data(), data.data(), 64);
        break;
      case 'R':
        if (option >= pad.size()) return refuse(3);
        replyData.assign(pad[option].begin(), pad[option].end());
        break;
      case 'E':
        // The zero key-set takes effect after this reply, which still uses the old keys.
        switchTo = SealKeyset::Zero();
        break;
    }

    // 'R', the next chaining value, and with data the MAC from the chain before it and the data.
    std::vector<uint8_t> next = RandomBytes(b);
    // The reply is 'R' plus the next chaining value; data commands append the MAC and the
    // encrypted data, MAC'd from the chain the request used.
    std::vector<uint8_t> reply(2 + b);
    Put16(reply.data(), Letter('R'));
    std::memcpy(reply.data() + 2, next.data(), b);
    if (!replyData.empty()) {
      auto replyMac = SealReplyMac(keyset, chain, replyData);
      // The MAC is taken over the plain data first, then the data is encrypted in place.
      SealCipher(keyset.Key(Encryption), b, replyData.data(), replyData.size(), true);
      reply.insert(reply.end(), replyMac.begin(), replyMac.end());
      reply.insert(reply.end(), replyData.begin(), replyData.end());
    }
    // The chain advances only for transactions that reach this point, after the reply MAC has used
    // the old chain.
    chain = next;
    if (switchTo) keyset = *switchTo;
    return Finish(record, fault, std::move(reply));
  }
};

// ---- SimulatedSeal ----

SimulatedSeal::SimulatedSeal(uint32_t serial, uint8_t major, uint8_t minor)
    : engine_(std::make_shared<Engine>(serial, major, minor)) {}

SimulatedSeal::~SimulatedSeal() = default;

void SimulatedSeal::Attach(SealLinkSimulator& link) {
  // The handler captures its own copy of the shared engine, so the link keeps the engine alive
  // after this object is destroyed.
  link.AddSealHandler(engine_->serial, [engine = engine_](const SealRequest& r) { return engine->Handle(r); });
}

std::optional<SealReply> SimulatedSeal::Handle(const SealRequest& request) { return engine_->Handle(request); }

uint32_t SimulatedSeal::Serial() const { return engine_->serial; }

void SimulatedSeal::SetVersion(uint8_t major, uint8_t minor) {
  std::lock_guard lock(engine_->mutex);
  engine_->major = major;
  engine_->minor = minor;
  // Switching block size keeps the chain's length equal to Block(): 8 to 16 appends zero bytes, 16
  // to 8 drops the last eight.
  engine_->chain.resize(engine_->Block());
}

uint8_t SimulatedSeal::Major() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->major;
}

size_t SimulatedSeal::BlockSize() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->Block();
}

void SimulatedSeal::SetKeyset(const SealKeyset& keyset) {
  std::lock_guard lock(engine_->mutex);
  engine_->keyset = keyset;
  // The next create-key-set continues after the low byte of the given key-set's number, wrapping
  // at 255.
  engine_->nextIndex = uint8_t(keyset.number + 1);
}

SealKeyset SimulatedSeal::Keyset() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->keyset;
}

void SimulatedSeal::SetNextKeysetIndex(uint8_t index) {
  std::lock_guard lock(engine_->mutex);
  engine_->nextIndex = index;
}

std::vector<uint8_t> SimulatedSeal::ChainingValue() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->chain;
}

void SimulatedSeal::SetClockOffset(double seconds) {
  std::lock_guard lock(engine_->mutex);
  engine_->offset = seconds;
}

double SimulatedSeal::ClockOffset() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->offset;
}

uint32_t SimulatedSeal::Now() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->NowLocked();
}

void SimulatedSeal::SetStableClockReads(bool on) {
  std::lock_guard lock(engine_->mutex);
  engine_->stableClock = on;
}

bool SimulatedSeal::LoggedOn() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->loggedOn;
}

uint16_t SimulatedSeal::Operator1() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->operator1;
}

uint16_t SimulatedSeal::Operator2() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->operator2;
}

void SimulatedSeal::SetStatusTemplate(const SealStatusRecord& record) {
  std::lock_guard lock(engine_->mutex);
  engine_->status = record;
}

SealStatusRecord SimulatedSeal::StatusTemplate() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->status;
}

SealStatusRecord SimulatedSeal::StatusRecord() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->Status();
}

void SimulatedSeal::SetLogPages(SealLog log, uint8_t lowest, uint8_t highest) {
  std::lock_guard lock(engine_->mutex);
  engine_->SetLogPages(log, lowest, highest);
}

size_t SimulatedSeal::LogCapacity(SealLog log) const {
  std::lock_guard lock(engine_->mutex);
  const auto& l = engine_->logs[size_t(log)];
  // For example, seal events on pages 0-15 hold 16 * 12 = 192 entries.
  return (size_t(l.highest) - l.lowest + 1) * EntriesPerPage[size_t(log)];
}

void SimulatedSeal::AddSealEvent(uint32_t time) {
  uint8_t entry[4];
  Put32(entry, time);
  std::lock_guard lock(engine_->mutex);
  engine_->AddEntry(SealLog::SealEvents, time, entry);
}

void SimulatedSeal::AddSystemEvent(uint32_t time, uint16_t code) {
  uint8_t entry[6];
  Put32(entry, time);
  Put16(entry + 4, code);
  std::lock_guard lock(engine_->mutex);
  engine_->AddEntry(SealLog::SystemEvents, time, entry);
}

// Health entries pack day, temperatures, batteries and counts into 8 bytes. The page time is the
// start of half-day day - 2, because a high half of 43200 means zero seconds into it.
void SimulatedSeal::AddHealthRecord(const HealthRecord& r) {
  uint8_t entry[8];
  Put16(entry, r.day);
  entry[2] = uint8_t(r.minTemperature);
  entry[3] = uint8_t(r.maxTemperature);
  entry[4] = r.externalBattery;
  entry[5] = r.mainBattery;
  entry[6] = r.onBattery;
  entry[7] = r.moveEvents;
  std::lock_guard lock(engine_->mutex);
  // The page time of a state-of-health page is the half-day of its first record.
  engine_->AddEntry(SealLog::Health, uint32_t(HalfDay) << 16 | uint16_t(r.day - 2), entry);
}

void SimulatedSeal::SetLogPage(uint8_t page, const SealPage& plain) {
  std::lock_guard lock(engine_->mutex);
  // Replaces the page content without touching its entry count, so later entries continue at the
  // previous slot.
  engine_->pages[page] = plain;
}

std::optional<SealPage> SimulatedSeal::LogPage(uint8_t page) const {
  std::lock_guard lock(engine_->mutex);
  return engine_->SignedPage(page);
}

SealLogInfoRecord SimulatedSeal::LogInfo() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->LogInfo();
}

void SimulatedSeal::SetExtendedStatus(uint8_t flags) {
  std::lock_guard lock(engine_->mutex);
  engine_->extendedStatus = flags;
}

void SimulatedSeal::SetPadPageCount(uint8_t pages) {
  std::lock_guard lock(engine_->mutex);
  // Growing adds zeroed pages; shrinking discards the pages beyond the new count.
  engine_->pad.resize(pages);
}

uint8_t SimulatedSeal::PadPageCount() const {
  std::lock_guard lock(engine_->mutex);
  return uint8_t(engine_->pad.size());
}

SealPage SimulatedSeal::PadPage(uint8_t page) const {
  std::lock_guard lock(engine_->mutex);
  return page < engine_->pad.size() ? engine_->pad[page] : SealPage{};
}

void SimulatedSeal::SetPadPage(uint8_t page, const SealPage& plain) {
  std::lock_guard lock(engine_->mutex);
  if (page < engine_->pad.size()) engine_->pad[page] = plain;
}

void SimulatedSeal::InjectFault(char request, SealFaultSpec fault) {
  std::lock_guard lock(engine_->mutex);
  engine_->faults.push_back({request, fault});
}

void SimulatedSeal::ClearFaults() {
  std::lock_guard lock(engine_->mutex);
  engine_->faults.clear();
}

std::vector<SealCommandRecord> SimulatedSeal::Commands() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->commands;
}

void SimulatedSeal::ClearCommands() {
  std::lock_guard lock(engine_->mutex);
  engine_->commands.clear();
}

bool SimulatedSeal::WaitForCommands(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(engine_->mutex);
  // Wakes whenever Handle records a request. Returns false if fewer than count records exist when
  // the timeout expires.
  return engine_->changed.wait_for(lock, timeout, [&] { return engine_->commands.size() >= count; });
}

}  // namespace sim
