// The seal simulator against the reader's side of the protocol, computed here again
// with libcrypto in other modes (CBC in place of block-by-block ECB, three-key
// triple DES with K1 K2 K1 in place of two-key), so an error in either shows.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "erase_code.h"
#include "hash_key.h"
#include "seal_sim.h"
#include "sim_program.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using sim::SealFault;
using sim::SimProgram;
using sim::SimulatedSeal;

namespace {

// Serial every test seal carries unless it names its own; Request addresses it by default, and the
// replies are checked against it.
constexpr uint32_t Serial = 4321;

// Runs one whole pass of a libcrypto cipher. With padding off, the input must be a whole number of
// blocks. The output has 32 spare bytes so that Final has room, and it is cut back to exactly what
// Update and Final wrote. A failed call marks the test failed but does not stop it.
Bytes Evp(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt), 1);
  // The seal pads nothing. With padding on, encryption would add a whole block and decryption
  // would reject or strip bytes, so no result would match the seal's.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + tail));
  return out;
}

// The keyed block cipher of a mode: AES-128, or two-key triple DES as a three-key K1 K2 K1.
Bytes Keyed(const sim::SealKey16& key, size_t block, const Bytes& in, bool encrypt, const Bytes& cbcIv = {}) {
  // With no IV the key works block by block (ECB); with one it chains from it (CBC), whose last
  // block is then a CBC-MAC.
  if (block == 16) return Evp(cbcIv.empty() ? EVP_aes_128_ecb() : EVP_aes_128_cbc(), key.data(),
                              cbcIv.empty() ? nullptr : cbcIv.data(), in, encrypt);
  // Builds the 24-byte three-key form K1 K2 K1: the 16 bytes K1 K2 first, then K1 again from the
  // key's first 8 bytes.
  uint8_t k3[24];
  std::memcpy(k3, key.data(), 16);
  std::memcpy(k3 + 16, key.data(), 8);
  return Evp(cbcIv.empty() ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc(), k3, cbcIv.empty() ? nullptr : cbcIv.data(), in,
             encrypt);
}

// The last block of v, which must hold at least that many bytes; of a CBC result, it is the MAC.
Bytes LastBlock(const Bytes& v, size_t block) { return Bytes(v.end() - long(block), v.end()); }

// The Hash of the crypto service: single-DES CBC-MAC from the start value.
Bytes Hash(const Bytes& data, const Bytes& start) {
  // One 8-byte key taken three times makes triple DES act as single DES, so this is a single-DES
  // CBC-MAC under HashKeyBytes, chained from start (8 bytes).
  uint8_t k3[24];
  for (int i = 0; i < 3; ++i) std::memcpy(k3 + 8 * i, HashKeyBytes, 8);
  return LastBlock(Evp(EVP_des_ede3_cbc(), k3, start.data(), data, true), 8);
}

// The chain's length picks the mode. An 8-byte chain is the start value of Hash over the reply
// data, whose result one Identification-key block encryption turns into the MAC. A 16-byte chain
// is the IV of an AES CBC-MAC over the data.
Bytes ReplyMac(const sim::SealKeyset& k, const Bytes& chain, const Bytes& plain) {
  if (chain.size() == 8) return Keyed(k.Key(sim::Identification), 8, Hash(plain, chain), true);
  return LastBlock(Keyed(k.Key(sim::Identification), 16, plain, true, chain), 16);
}

// A page's bytes 8 to 15 hold its signature, so they are signed over neither as start value nor as
// data. Bytes 0 to 7 start the chain and bytes 16 onward are the signed body.
Bytes PageSignature(const sim::SealKeyset& k, size_t block, const Bytes& page) {
  Bytes head(page.begin(), page.begin() + 8), body(page.begin() + 16, page.end());
  if (block == 8) return Keyed(k.Key(sim::Authentication), 8, Hash(body, head), true);
  // For 16-byte blocks, the 8 head bytes become the IV with eight zero bytes after them.
  head.resize(16, 0);
  Bytes d = LastBlock(Keyed(k.Key(sim::Authentication), 16, body, true, head), 16);
  Bytes f(8);
  // Folds the 16-byte AES MAC into the 8 signature bytes by XOR of its two halves.
  for (size_t i = 0; i < 8; ++i) f[i] = d[i] ^ d[i + 8];
  return f;
}

// Little-endian fields, as every seal field these tests read; Get32 is two Get16 reads, low half
// first.
uint16_t Get16(const Bytes& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }
uint32_t Get32(const Bytes& v, size_t at) { return uint32_t(Get16(v, at)) | uint32_t(Get16(v, at + 2)) << 16; }

// A request as the link would hand it to a seal after decoding a frame: from the reader's address,
// with good CRC and length, so that only the payload is tested.
sim::SealRequest Request(Bytes payload, uint32_t receiver = Serial) {
  sim::SealRequest r;
  r.receiver = receiver;
  r.sender = sim::SimReaderAddress;
  r.payload = std::move(payload);
  r.crcOk = r.lengthOk = true;
  return r;
}

// The reader's side of the chain of exchanges, from the formulas.
struct Reader {
  explicit Reader(SimulatedSeal& s) : seal(s) {}
  SimulatedSeal& seal;
  // Zero until Challenge reads the seal's version.
  size_t block = 0;
  // The chaining value the next request's MAC is built from: set by each challenge, then by every
  // 'R' reply.
  Bytes chain;
  // The keys as of the last challenge; they are not read again after a key change, so a test must
  // challenge anew.
  sim::SealKeyset keys;

  Bytes Challenge() {
    auto reply = seal.Handle(Request({'G', 0}));
    EXPECT_TRUE(reply);
    const Bytes& p = reply->payload;
    // Byte 14 of the challenge reply is the major version; 3 or more means 16-byte blocks, as in
    // the seal's own rule.
    block = p[14] >= 3 ? 16 : 8;
    EXPECT_EQ(p.size(), 16 + block);
    // The challenge reply is 16 header bytes followed by one block of new chaining value.
    chain.assign(p.begin() + 16, p.end());
    keys = seal.Keyset();
    return p;
  }

  // Builds a 'Q' request: 'Q', 0, a MAC block, the command letter, the option, then the data. The
  // data must be whole blocks. For 'L' with 8-byte blocks it is 2 + 8 + 2 + 8 = 20 bytes.
  Bytes MakeRequest(char command, uint8_t option, const Bytes& plain) {
    Bytes b = chain;
    uint16_t crc = sim::Crc16Xmodem(plain.data(), plain.size());
    // The command, option and the data's CRC (low byte, then high) are XORed into bytes 0, 2, 4
    // and 6 of the chain. Bytes in between keep the chain's value.
    b[0] ^= uint8_t(command);
    b[2] ^= option;
    b[4] ^= uint8_t(crc);
    b[6] ^= uint8_t(crc >> 8);
    Bytes p{'Q', 0};
    // Requests use the cipher's decrypt direction, for both the MAC block and the data; replies
    // come encrypted, and the reader decrypts them.
    Bytes mac = Keyed(keys.Key(sim::Authorization), block, b, false);
    p.insert(p.end(), mac.begin(), mac.end());
    p.push_back(uint8_t(command));
    p.push_back(option);
    if (!plain.empty()) {
      // The data travels as the decryption of the plain text under the Encryption key, so the seal
      // recovers it by encrypting.
      Bytes wire = Keyed(keys.Key(sim::Encryption), block, plain, false);
      p.insert(p.end(), wire.begin(), wire.end());
    }
    return p;
  }

  // payload is the reply as received; raw is its data part as sent; plain is that data decrypted;
  // macOk says whether the MAC matched.
  struct Result {
    Bytes payload;
    Bytes raw, plain;
    bool macOk = false;
  };

  // A reply as the reader reads it, against the chaining value the request was made with.
  Result Decode(const Bytes& payload, const Bytes& previous) const {
    Result r;
    r.payload = payload;
    // Replies with no data, such as an 'R' that carries only the next chain or a 12-byte 'D'
    // refusal, and replies of any other type, keep only their payload.
    if (payload.size() <= 2 + 2 * block || Get16(payload, 0) != 'R') return r;
    r.raw.assign(payload.begin() + 2 + 2 * long(block), payload.end());
    // Data that is not a whole number of blocks cannot be decrypted with padding off, so it is
    // left undecoded.
    if (r.raw.size() % block) return r;
    r.plain = Keyed(keys.Key(sim::Encryption), block, r.raw, false);
    // A reply's layout is the type (2 bytes), then the next chaining value (one block), then the
    // MAC (one block), then the data.
    Bytes mac(payload.begin() + 2 + long(block), payload.begin() + 2 + 2 * long(block));
    // The MAC is computed from the plain data and the chain in use when the request went out, not
    // from the new chain this reply carries.
    r.macOk = mac == ReplyMac(keys, previous, r.plain);
    return r;
  }

  // One exchange; the chain moves on with an 'R' as the reader's does.
  Result Transact(char command, uint8_t option = 0, const Bytes& plain = {}) {
    auto reply = seal.Handle(Request(MakeRequest(command, option, plain)));
    // No reply leaves the chain where it was, and the Result stays empty with macOk false.
    if (!reply) return {};
    Result r = Decode(reply->payload, chain);
    // Any 'R' that holds at least one block moves the chain on, data or none. A 'D' refusal never
    // does, which matches the seal keeping its chaining value on a refusal.
    if (reply->payload.size() >= 2 + block && Get16(reply->payload, 0) == 'R')
      chain.assign(reply->payload.begin() + 2, reply->payload.begin() + 2 + long(block));
    return r;
  }
};

// The parameter is the seal's major version; minor 7 is checked in the challenge reply. SetUp
// challenges once, so every test starts with block, chain and keys set.
struct Mode : ::testing::TestWithParam<uint8_t> {
  SimulatedSeal seal{Serial, GetParam(), 7};
  Reader reader{seal};
  void SetUp() override { reader.Challenge(); }
};

// Version 2 gives 8-byte blocks and version 3 gives 16-byte blocks.
INSTANTIATE_TEST_SUITE_P(BothBlockSizes, Mode, ::testing::Values(uint8_t(2), uint8_t(3)),
                         [](const auto& info) { return info.param >= 3 ? "Blocks16" : "Blocks8"; });

// Local wall-clock seconds since 2000-01-01 by another road than the simulator's.
double LocalSeconds() {
  // Reads the wall clock and breaks it into local fields. timegm then reads those fields back as
  // if they were UTC, which gives local time as a seconds count. 946684800 is the count from
  // 1970-01-01 to 2000-01-01.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  return double(timegm(&local) - 946684800) + ts.tv_nsec / 1e9;
}

}  // namespace

// The expected bytes are fixed test vectors, so SealCipher is checked apart from libcrypto as well
// as against it.
TEST(SealCrypto, CiphersAndCrcMatchPublishedVectors) {
  sim::SealKey16 aesKey;
  for (int i = 0; i < 16; ++i) aesKey[size_t(i)] = uint8_t(i);
  Bytes block = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // SealCipher works in place, on whole blocks of the given size, and returns false when it
  // cannot.
  ASSERT_TRUE(sim::SealCipher(aesKey, 16, block.data(), 16, true));
  EXPECT_EQ(block, (Bytes{0x69, 0xC4, 0xE0, 0xD8, 0x6A, 0x7B, 0x04, 0x30, 0xD8, 0xCD, 0xB7, 0x80, 0x70, 0xB4, 0xC5, 0x5A}));

  // With K1 = K2 two-key triple DES is single DES.
  sim::SealKey16 desKey{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1, 0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  Bytes des = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  ASSERT_TRUE(sim::SealCipher(desKey, 8, des.data(), 8, true));
  EXPECT_EQ(des, (Bytes{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}));
  ASSERT_TRUE(sim::SealCipher(desKey, 8, des.data(), 8, false));
  EXPECT_EQ(des, (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  // K2 is used: the two-key form differs from single DES under K1.
  sim::SealKey16 twoKeys = desKey;
  // The change to byte 8 alters K2. 0x02 is used because DES ignores the lowest bit of each key
  // byte, so flipping 0x01 would change nothing.
  twoKeys[8] ^= 0x02;
  ASSERT_TRUE(sim::SealCipher(twoKeys, 8, des.data(), 8, true));
  EXPECT_NE(des, (Bytes{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}));
  // The seal's two-key form must equal libcrypto's three-key K1 K2 K1.
  EXPECT_EQ(des, Keyed(twoKeys, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, true));

  // Eight bytes are no whole 16-byte block, so the call is refused.
  EXPECT_FALSE(sim::SealCipher(aesKey, 16, block.data(), 8, true));

  const char* check = "123456789";
  // The CRC's standard check input; MakeRequest folds this CRC of the data into the MAC block.
  EXPECT_EQ(sim::Crc16Xmodem(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);

  Bytes data(24), value = {1, 2, 3, 4, 5, 6, 7, 8};
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37);
  Bytes expected = Hash(data, value);
  // Three 8-byte blocks of data, with the start value replaced in place by the result, must equal
  // the libcrypto CBC-MAC.
  ASSERT_TRUE(sim::SealHash(data.data(), 3, value.data()));
  EXPECT_EQ(value, expected);
}

TEST(SealCrypto, KeysetRecordRoundTrip) {
  // A key-set number is the serial shifted left 8 with a count in its low byte; show prints the
  // two parts apart.
  auto k = sim::SealKeyset::Random(Serial << 8 | 9, 0x12345678);
  auto r = k.Record();
  EXPECT_EQ(Get32(Bytes(r.begin(), r.end()), 0), Serial << 8 | 9);
  // Record layout: the number at byte 0, the four 16-byte keys from byte 8, and the 8 quarel bytes
  // from byte 72, 80 bytes in all.
  EXPECT_EQ(r[8], k.keys[0][0]);
  EXPECT_EQ(r[72], k.quarel[0]);
  EXPECT_EQ(sim::SealKeyset::FromRecord(r), k);
  EXPECT_EQ(k.KeyHex(sim::Encryption).size(), 32u);
  // Low half 1, high half 43200: the start of the second half-day.
  EXPECT_EQ(sim::SimSealSeconds(43200u << 16 | 1), 43200u);
  // A seal time packs two 16-bit halves. These pairs of values fix the conversion in both
  // directions; seconds 1 gives high half 43199 and low half 0.
  EXPECT_EQ(sim::SimSealTime(43200), 43200u << 16 | 1);
  EXPECT_EQ(sim::SimSealTime(1), 43199u << 16);
}

TEST_P(Mode, ChallengeReplyLayoutAndFreshChain) {
  Bytes first = reader.Challenge();
  size_t b = GetParam() >= 3 ? 16 : 8;
  ASSERT_EQ(first.size(), 16 + b);
  // Challenge layout: 'C', the serial at 2, the key-set number at 6, the key-set time at 10, major
  // at 14, minor at 15, then the chaining value.
  EXPECT_EQ(Get16(first, 0), 'C');
  EXPECT_EQ(Get32(first, 2), Serial);
  EXPECT_EQ(Get32(first, 6), seal.Keyset().number);
  EXPECT_EQ(Get32(first, 10), seal.Keyset().time);
  EXPECT_EQ(first[14], GetParam());
  EXPECT_EQ(first[15], 7);
  EXPECT_EQ(Bytes(first.begin() + 16, first.end()), seal.ChainingValue());
  Bytes second = reader.Challenge();
  // Each challenge draws a fresh chaining value, so an old MAC cannot be used again.
  EXPECT_NE(Bytes(first.begin() + 16, first.end()), Bytes(second.begin() + 16, second.end()));
}

TEST_P(Mode, EveryCommandWithItsMacsEncryptionAndSignatures) {
  const size_t b = reader.block;
  Bytes logon(b, 0);
  // Operator 1 (0x1234) and operator 2 (0x0102) in the logon block, each little-endian.
  logon[0] = 0x34, logon[1] = 0x12, logon[2] = 0x02, logon[3] = 0x01;
  auto r = reader.Transact('L', 0, logon);
  // Logon answers with 'R' and the next chain only: 2 + b bytes and no data.
  ASSERT_EQ(r.payload.size(), 2 + b);
  EXPECT_EQ(Get16(r.payload, 0), 'R');
  EXPECT_TRUE(seal.LoggedOn());
  EXPECT_EQ(seal.Operator1(), 0x1234);
  EXPECT_EQ(seal.Operator2(), 0x0102);
  EXPECT_EQ(reader.chain, seal.ChainingValue());

  r = reader.Transact('S');
  // The status reply carries 96 data bytes after the type, chain and MAC.
  ASSERT_EQ(r.payload.size(), 96 + 2 + 2 * b);
  EXPECT_TRUE(r.macOk);
  EXPECT_EQ(Get32(r.plain, 0), Serial);
  EXPECT_EQ(Get16(r.plain, 8), 0x1234);
  EXPECT_EQ(Get16(r.plain, 10), 0x0102);
  // The seal's clock time at data byte 4 follows the local wall clock to within 1.5 seconds.
  EXPECT_NEAR(double(sim::SimSealSeconds(Get32(r.plain, 4))), LocalSeconds(), 1.5);

  // One seal event and one system event (code 77) before the 'I' and 'P' reads, so the log fields
  // checked next hold known values.
  seal.AddSealEvent(seal.Now());
  seal.AddSystemEvent(seal.Now(), 77);
  r = reader.Transact('I');
  ASSERT_TRUE(r.macOk);
  ASSERT_EQ(r.plain.size(), 32u);
  EXPECT_EQ(Get32(r.plain, 0), 1u);
  EXPECT_EQ(Get32(r.plain, 8), 1u);
  EXPECT_EQ(r.plain[12], 16);
  EXPECT_EQ(r.plain[13], 31);
  EXPECT_EQ(r.plain[15], 16);
  EXPECT_EQ(r.plain[22], 4);

  // Option 16 names the log page that the system event went to. The page shows 'S' and its page
  // number at bytes 2 and 3, and the event code at byte 20.
  r = reader.Transact('P', 16);
  ASSERT_TRUE(r.macOk);
  ASSERT_EQ(r.plain.size(), 64u);
  EXPECT_EQ(r.plain[2], 'S');
  EXPECT_EQ(r.plain[3], 16);
  EXPECT_EQ(Get16(r.plain, 20), 77);
  // The page signature, at bytes 8 to 15, is checked by the formula in PageSignature.
  EXPECT_EQ(Bytes(r.plain.begin() + 8, r.plain.begin() + 16), PageSignature(reader.keys, b, r.plain));

  // A written pad page reads back as the reader's own encrypted form of it.
  Bytes page(64);
  for (size_t i = 0; i < 64; ++i) page[i] = uint8_t(0xF0 ^ i);
  // Writes 64 bytes to pad page 2; the reply has no data.
  r = reader.Transact('W', 2, page);
  ASSERT_EQ(r.payload.size(), 2 + b);
  r = reader.Transact('R', 2);
  EXPECT_TRUE(r.macOk);
  EXPECT_EQ(r.plain, page);
  // The data read back travels encrypted under the Encryption key, the opposite direction of the
  // data MakeRequest sent.
  EXPECT_EQ(r.raw, Keyed(reader.keys.Key(sim::Encryption), b, page, true));

  // Setting the clock an hour back.
  uint32_t hourAgo = sim::SimSealTime(uint32_t(std::lround(LocalSeconds())) - 3600);
  // The time block is one whole block, with the seal time in its first 4 bytes and zeros after.
  Bytes time(b, 0);
  std::memcpy(time.data(), &hourAgo, 4);
  r = reader.Transact('T', 0, time);
  ASSERT_EQ(r.payload.size(), 2 + b);
  EXPECT_NEAR(seal.ClockOffset(), -3600, 1.5);

  // A new key-set, sent under the old one; the next challenge names it.
  auto old = seal.Keyset();
  // Option 1 asks for a new key-set. Its record comes back under the old keys, which reader.keys
  // still holds.
  r = reader.Transact('K', 1);
  ASSERT_TRUE(r.macOk);
  ASSERT_EQ(r.plain.size(), 80u);
  sim::SealKeysetRecord record;
  std::copy(r.plain.begin(), r.plain.end(), record.begin());
  auto created = sim::SealKeyset::FromRecord(record);
  EXPECT_EQ(created, seal.Keyset());
  // The new number keeps the serial and has 2 in its low byte.
  EXPECT_EQ(created.number, Serial << 8 | 2);
  EXPECT_NE(created.keys, old.keys);
  // The challenge reloads reader.keys, so that later MACs use the new keys.
  Bytes challenge = reader.Challenge();
  EXPECT_EQ(Get32(challenge, 6), created.number);
  EXPECT_EQ(Get32(challenge, 10), created.time);

  // Logoff, with no data in its reply.
  r = reader.Transact('O');
  ASSERT_EQ(r.payload.size(), 2 + b);
  EXPECT_FALSE(seal.LoggedOn());

  // Every 'Q' request of the session was accepted with a good MAC; 'G' has no MAC verdict to
  // check.
  for (const auto& c : seal.Commands())
    EXPECT_TRUE(c.type != 'Q' || c.mac == sim::MacVerdict::Good) << c.command;
}

TEST_P(Mode, RefusalsCarryTheirReasonAndChangeNothing) {
  const size_t b = reader.block;
  Bytes noTime(b, 0), lateHigh(b, 0);
  // The high half of the time is set to 43201, one past the half-day, with the low half left zero.
  lateHigh[2] = uint8_t(43201 & 0xFF), lateHigh[3] = uint8_t(43201 >> 8);
  struct Case {
    const char* what;
    char command;
    uint8_t option;
    Bytes data;
    int16_t reason;
  } cases[] = {
      {"log page of no log", 'P', 200, {}, 3},
      {"pad page beyond the pad", 'R', 4, {}, 3},
      {"unknown command", 'Z', 0, {}, 4},
      {"logon without its block", 'L', 0, {}, 4},
      {"no time", 'T', 0, noTime, 1901},
      {"seconds beyond the half-day", 'T', 0, lateHigh, 1901},
  };
  // Each case is refused with a 12-byte 'D' whose signed reason sits at byte 10, and the seal's
  // chain does not move.
  for (const auto& c : cases) {
    Bytes before = seal.ChainingValue();
    auto r = reader.Transact(c.command, c.option, c.data);
    ASSERT_EQ(r.payload.size(), 12u) << c.what;
    EXPECT_EQ(Get16(r.payload, 0), 'D') << c.what;
    EXPECT_EQ(int16_t(Get16(r.payload, 10)), c.reason) << c.what;
    EXPECT_EQ(seal.ChainingValue(), before) << c.what;
  }

  // A MAC from a stale chain: refused for authorization, the logon not done.
  Bytes stale = reader.chain;
  reader.Transact('I');
  reader.chain = stale;
  auto r = reader.Transact('L', 0, Bytes(b, 1));
  ASSERT_EQ(r.payload.size(), 12u);
  EXPECT_EQ(int16_t(Get16(r.payload, 10)), 1);
  EXPECT_FALSE(seal.LoggedOn());
  auto log = seal.Commands();
  EXPECT_EQ(log.back().command, 'L');
  EXPECT_EQ(log.back().mac, sim::MacVerdict::Bad);
  EXPECT_EQ(log.back().refusal, 1);
}

TEST_P(Mode, EraseWithTheCodeLeavesTheZeroKeyset) {
  const size_t b = reader.block;
  // An erase request carries the erase code where the MAC block would be, padded with zeros to a
  // whole block, then 'E' and option 0.
  Bytes erase{'Q', 0};
  erase.insert(erase.end(), SealEraseCode, SealEraseCode + 8);
  erase.resize(2 + b, 0);
  erase.push_back('E');
  erase.push_back(0);

  Bytes wrong = erase;
  // Payload byte 3 is byte 1 of the code, so one changed bit must be refused with reason 1 and
  // leave the key-set in place.
  wrong[3] ^= 0x20;
  auto refused = seal.Handle(Request(wrong));
  ASSERT_TRUE(refused);
  EXPECT_EQ(int16_t(Get16(refused->payload, 10)), 1);
  EXPECT_NE(seal.Keyset().number, 0u);

  auto reply = seal.Handle(Request(erase));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Get16(reply->payload, 0), 'R');
  // The log marks the accepted code with its own verdict, neither good nor bad.
  EXPECT_EQ(seal.Commands().back().mac, sim::MacVerdict::EraseCode);
  EXPECT_EQ(seal.Keyset(), sim::SealKeyset::Zero());

  // The seal now talks with sixteen zero bytes for every key.
  Bytes challenge = reader.Challenge();
  EXPECT_EQ(Get32(challenge, 6), 0u);
  EXPECT_EQ(reader.keys, sim::SealKeyset::Zero());
  auto r = reader.Transact('I');
  EXPECT_TRUE(r.macOk);
}

TEST_P(Mode, FaultsSpoilTheReplyOfTheirCommandOnly) {
  const size_t b = reader.block;
  struct Case {
    // param means something different per fault: the reason to refuse with, the reply type, the
    // change in length (-1 cuts a byte, 3 adds three), the foreign sender, or the delay.
    SealFault fault;
    int32_t param;
    char command;
    std::function<void(const std::optional<sim::SealReply>&, const Reader::Result&)> check;
    // runs is whether the command was still carried out; that shows as a change of the seal's
    // chaining value.
    bool runs;
  } cases[] = {
      {SealFault::Refuse, 5, 'S', [](auto&, auto& r) { EXPECT_EQ(Get16(r.payload, 10), 5); }, false},
      {SealFault::ShortRefusal, 0, 'S', [](auto&, auto& r) { EXPECT_EQ(r.payload, (Bytes{'D', 0})); }, false},
      {SealFault::WrongType, 'A', 'S', [](auto&, auto& r) { EXPECT_EQ(Get16(r.payload, 0), 'A'); }, true},
      {SealFault::WrongLength, -1, 'S',
       [b](auto&, auto& r) { EXPECT_EQ(r.payload.size(), 96 + 2 + 2 * b - 1); }, true},
      {SealFault::WrongLength, 3, 'L', [b](auto&, auto& r) { EXPECT_EQ(r.payload.size(), 2 + b + 3); }, true},
      {SealFault::FlipMac, 0, 'S',
       [](auto&, auto& r) {
         EXPECT_FALSE(r.macOk);
         EXPECT_EQ(Get32(r.plain, 0), Serial);  // the data itself is intact
       },
       true},
      {SealFault::ForeignSerial, 99, 'S',
       [](auto& reply, auto& r) {
         EXPECT_TRUE(r.macOk);
         EXPECT_EQ(reply->fault.fault, sim::LinkFault::ForeignSender);
         EXPECT_EQ(reply->fault.param, 99u);
       },
       true},
      {SealFault::Delay, 40, 'S', [](auto& reply, auto&) { EXPECT_EQ(reply->fault.fault, sim::LinkFault::Late); },
       true},
      {SealFault::Silence, 0, 'S', [](auto& reply, auto&) { EXPECT_FALSE(reply); }, false},
      {SealFault::LostReply, 0, 'S', [](auto& reply, auto&) { EXPECT_FALSE(reply); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.fault));
    // A fresh challenge for each case, so a chain spoiled by the case before does not matter.
    reader.Challenge();
    // The fault is keyed to one command letter; the 'I' that follows must pass untouched.
    seal.InjectFault(c.command, {c.fault, c.param});
    // Another command first: the fault waits for its own.
    ASSERT_TRUE(reader.Transact('I').macOk);
    // The chain from before the faulted request: Decode needs it for the MAC, and comparing the
    // seal's chain with it tells whether the command ran.
    Bytes chain = reader.chain;
    Bytes plain = c.command == 'L' ? Bytes(b, 0) : Bytes{};
    // Sent through Handle rather than Transact, so that a spoiled reply cannot move the reader's
    // chain.
    auto reply = seal.Handle(Request(reader.MakeRequest(c.command, 0, plain)));
    auto r = reply ? reader.Decode(reply->payload, chain) : Reader::Result{};
    c.check(reply, r);
    EXPECT_EQ(seal.ChainingValue() != chain, c.runs);
    // The log records which fault shaped the command's reply.
    EXPECT_EQ(seal.Commands().back().fault, c.fault);
  }
}

TEST_P(Mode, FlippedPageSignatureStillCarriesAGoodReplyMac) {
  seal.AddSealEvent(seal.Now());
  // The fault is given without a parameter or a count; the second read below shows that it spoils
  // only one reply.
  seal.InjectFault('P', {SealFault::FlipSignature});
  auto r = reader.Transact('P', 0);
  ASSERT_TRUE(r.macOk);
  EXPECT_NE(Bytes(r.plain.begin() + 8, r.plain.begin() + 16), PageSignature(reader.keys, reader.block, r.plain));
  // The second page read is unfaulted, so its signature matches again.
  r = reader.Transact('P', 0);
  EXPECT_EQ(Bytes(r.plain.begin() + 8, r.plain.begin() + 16), PageSignature(reader.keys, reader.block, r.plain));
}

TEST(SealLogs, RingMovesOnAndWraps) {
  SimulatedSeal seal(Serial);
  // Pages 3 to 5 give 3 pages of 12 entries each, 36 in all.
  seal.SetLogPages(sim::SealLog::SealEvents, 3, 5);
  EXPECT_EQ(seal.LogCapacity(sim::SealLog::SealEvents), 36u);
  // 38 events: 36 fill pages 3, 4 and 5, and the last two wrap around to page 3, which starts
  // over.
  for (uint32_t i = 1; i <= 12 * 3 + 2; ++i) seal.AddSealEvent(sim::SimSealTime(1000 * i));
  auto info = seal.LogInfo();
  // The total count goes on past the capacity; bytes 4 and 5 are the lowest and highest page, and
  // byte 7 is the page being written.
  EXPECT_EQ(Get32(Bytes(info.begin(), info.end()), 0), 38u);
  EXPECT_EQ(info[4], 3);
  EXPECT_EQ(info[5], 5);
  EXPECT_EQ(info[7], 3);  // wrapped back to the lowest page
  auto page = *seal.LogPage(3);
  Bytes p(page.begin(), page.end());
  // Entries start at page byte 16, 4 bytes each. The restarted page holds events 37 and 38, and
  // byte 4 holds its first entry's time.
  EXPECT_EQ(Get32(p, 16), sim::SimSealTime(37000));
  EXPECT_EQ(Get32(p, 20), sim::SimSealTime(38000));
  EXPECT_EQ(Get32(p, 24), 0u);  // the rest of a restarted page is empty
  EXPECT_EQ(Get32(p, 4), sim::SimSealTime(37000));
  // Page 6 is past the highest page, so there is none.
  EXPECT_FALSE(seal.LogPage(6));
}

TEST(SealClock, OffsetAndStableStatusReads) {
  SimulatedSeal seal(Serial);
  // The clock runs 30 seconds ahead, set before the first challenge.
  seal.SetClockOffset(30);
  Reader reader{seal};
  reader.Challenge();
  for (int i = 0; i < 4; ++i) {
    auto r = reader.Transact('S');
    ASSERT_TRUE(r.macOk);
    double deviation = double(sim::SimSealSeconds(Get32(r.plain, 4))) - LocalSeconds();
    EXPECT_EQ(std::lround(deviation), 30) << deviation;
    // Reads spread over about half a second all round to 30, so the offset holds steady between
    // reads.
    std::this_thread::sleep_for(130ms);
  }
}

namespace {

// A challenge to the seal, and the frame that came back within two seconds (an empty one when none came).
sim::SealRequest Challenge(int fd, uint32_t to) {
  // Writes one encoded 'G' frame, then feeds the decoder a byte at a time. Each byte may take up
  // to 2000 ms to come. The first whole frame body is parsed and returned.
  auto wire = sim::EncodeSealFrame(sim::MakeSealFrameBody(to, sim::SimReaderAddress, {'G', 0}));
  EXPECT_EQ(::write(fd, wire.data(), wire.size()), ssize_t(wire.size()));
  sim::SealFrameDecoder decoder;
  pollfd p{fd, POLLIN, 0};
  uint8_t byte;
  while (::poll(&p, 1, 2000) > 0 && ::read(fd, &byte, 1) == 1)
    if (auto body = decoder.Feed(byte)) return sim::ParseSealRequest(*body);
  // On a timeout or the end of the stream, an empty request, whose sender matches no serial.
  return sim::SealRequest{};
}

}  // namespace

TEST(SealLink, SeveralSealsShareOneLinkAndAnswerByTheirSerial) {
  sim::SealLinkSimulator link;
  std::string path = link.ServePty();
  // Seal a is version 3 and seal b version 2, so their challenge replies are 16 + 16 and 16 + 8
  // bytes.
  SimulatedSeal a(101, 3), b(202, 2);
  a.Attach(link);
  b.Attach(link);
  // Only b's frame names another sender; its payload still carries b's serial.
  b.InjectFault('G', {SealFault::ForeignSerial, 303});

  int fd = sim::OpenRaw(path);
  ASSERT_GE(fd, 0);
  auto fromA = Challenge(fd, 101);
  EXPECT_EQ(fromA.sender, 101u);
  EXPECT_EQ(fromA.receiver, sim::SimReaderAddress);
  ASSERT_EQ(fromA.payload.size(), 32u);
  EXPECT_EQ(Get32(fromA.payload, 2), 101u);
  auto fromB = Challenge(fd, 202);
  EXPECT_EQ(fromB.sender, 303u);  // the fault names another sender
  ASSERT_EQ(fromB.payload.size(), 24u);
  EXPECT_EQ(Get32(fromB.payload, 2), 202u);
  ::close(fd);
  // Each seal handled only the challenge addressed to it.
  EXPECT_EQ(a.Commands().size(), 1u);
  EXPECT_EQ(b.Commands().size(), 1u);
}

// The program with --stay ends on SIGTERM or SIGINT, also while its input stays open.
TEST(SealSimProgram, StayEndsOnAStopSignal) {
  // Four runs: each signal, with input open and with input ended.
  for (int stop : {SIGTERM, SIGINT}) {
    for (bool inputOpen : {true, false}) {
      SimProgram program(SEAL_SIM_PROGRAM, {"--stay", "--tcp", "auto"});
      ASSERT_TRUE(program.Started());
      // Serving once it has printed its address and key-set.
      ASSERT_NE(program.Printed("keyset", 5000).find("keyset"), std::string::npos) << program.Printed();
      // With stdin closed the command loop ends, and --stay keeps it serving until a signal.
      if (!inputOpen) program.CloseInput();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(program.EndsOn(stop)) << "signal " << stop << (inputOpen ? ", input open" : ", input ended");
    }
  }
}

// Commands that come in one write are all answered at once, also while the input stays open
// with --stay.
TEST(SealSimProgram, AnswersEveryCommandOfOneWrite) {
  SimProgram program(SEAL_SIM_PROGRAM, {"--stay", "--tcp", "auto", "1001"});
  ASSERT_TRUE(program.Started());
  // Printed waits up to 5000 ms for the text and returns all output so far.
  const std::string started = program.Printed("keyset 1001", 5000);
  ASSERT_NE(started.find("keyset 1001"), std::string::npos) << started;
  program.Send("event 1001\npad 1001 2\nshow 1001\n");
  // " offset 0" and the newline end the show line, so the wait covers all three answers.
  const std::string printed = program.Printed(" offset 0\n", 5000);
  // "event" and "pad" each answer "ok", in order, before the show line.
  EXPECT_NE(printed.find("\nok\nok\nseal 1001 version 3 "), std::string::npos) << printed;
}

// Ended as a test ends it, it takes its port map file along, also while it serves on with --stay.
TEST(SealSimProgram, LeavesNoPortMapBehind) {
  // Without --tcp the program serves a pseudo-terminal and prints "map FILE" first.
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--stay"}}) {
    std::string file;
    {
      SimProgram program(SEAL_SIM_PROGRAM, arguments);
      const std::string started = program.Printed("keyset", 5000);
      ASSERT_EQ(started.rfind("map /", 0), 0u) << started;
      // The path runs from after "map " to the end of that first line.
      file = started.substr(4, started.find('\n') - 4);
      EXPECT_EQ(::access(file.c_str(), F_OK), 0) << file;
    }
    // The program is ended when it goes out of scope, and its file must be gone by then.
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << file << (arguments.empty() ? "" : " with --stay");
  }
}

// With --trace, a request is in the program's output by the time its reply is on the link,
// however soon the output is read after the reply.
TEST(SealSimProgram, TraceHoldsEachRequestOnceItsReplyCame) {
  SimProgram program(SEAL_SIM_PROGRAM, {"--trace", "4321", "5678"});
  ASSERT_TRUE(program.Started());
  const std::string started = program.Printed("keyset 5678", 5000);
  // The path starts after "\nCOM1 ", which is 6 characters.
  const size_t com = started.find("\nCOM1 /"), path = com + 6;
  ASSERT_NE(com, std::string::npos) << started;
  const int fd = sim::OpenRaw(started.substr(path, started.find('\n', path) - path));
  ASSERT_GE(fd, 0);
  // How many challenges to the seal the output holds now.
  const auto traced = [&](uint32_t serial) {
    // A challenge carries no MAC, so its verdict shows as "-".
    const std::string printed = program.Printed(), line = "request " + std::to_string(serial) + " G mac -\n";
    size_t count = 0;
    for (size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) ++count;
    return count;
  };
  for (size_t i = 1; i <= 20; ++i) {
    for (const uint32_t serial : {4321u, 5678u}) {
      ASSERT_EQ(Challenge(fd, serial).sender, serial);
      // The count is taken at once after the reply arrives, with no waiting, so the trace line
      // must already be out.
      EXPECT_EQ(traced(serial), i) << serial;
    }
  }
  ::close(fd);
}

// A number or address it cannot take on its command line ends it with its usage status, saying which.
TEST(SealSimProgram, ABadNumberOrAddressOnTheCommandLineEndsItWithItsUsageStatus) {
  // Each case ends with the argument the program refuses, which its message must name.
  const std::vector<std::vector<std::string>> cases = {
      {"--com", "x"}, {"--com", "0"}, {"--com", "256"}, {"abc"}, {"4294967296"}, {"1001x"}, {"1001/2.256"}, {"1001/2"},
      {"--tcp", "999.1.1.1"}, {"--tcp", "127.0.0.1.5"}, {"--tcp", "localhost"}, {"--tcp", ""}};
  for (const auto& arguments : cases) {
    SimProgram program(SEAL_SIM_PROGRAM, arguments);
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.ExitStatus(), 2) << arguments.back();
    const std::string refusal = "zarn-seal-sim: \"" + arguments.back() + "\" is no ";
    EXPECT_NE(program.Printed(refusal, 3000).find(refusal), std::string::npos) << program.Printed();
  }
}

// A command with a number it cannot take is answered "error" and changes nothing; the
// program goes on with the next.
TEST(SealSimProgram, ACommandWithABadNumberIsAnsweredError) {
  SimProgram program(SEAL_SIM_PROGRAM, {"--tcp", "auto", "1001"});
  ASSERT_TRUE(program.Started());
  const std::string started = program.Printed("keyset 1001", 5000);
  ASSERT_NE(started.find("keyset 1001"), std::string::npos) << started;
  std::string expected;
  // Each number breaks a rule: past uint16, a sign on an unsigned field, past uint32, trailing
  // letters, not finite, past uint8, a parameter that is no number, and a count that is no number.
  for (const char* command : {"sysevent 1001 65536", "keyset 1001 -1 5",
                              "keyset 1001 1 4294967296", "offset 1001 12abc", "offset 1001 inf", "pad 1001 256",
                              "fault 1001 Q delay x", "fault 1001 Q delay 5 y"}) {
    program.Send(std::string(command) + "\n");
    expected += "error\n";
  }
  // "1001x" is no serial, so it is answered as no such seal; "event 1001 2" shows that commands go
  // on after the errors.
  program.Send("show 1001x\nevent 1001 2\nquit\n");
  expected += "error: no such seal\nok\n";
  EXPECT_EQ(program.ExitStatus(), 0);
  const std::string printed = program.Printed();
  // Compares everything after the startup key-set line, so each answer must come in order, with
  // nothing more.
  EXPECT_EQ(printed.substr(printed.find('\n', printed.find("keyset 1001")) + 1), expected);
}

// An event count is refused, at once and saying why, when it is no number or more than the
// seal's event log holds (16 pages of 12); the program goes on with the next command.
TEST(SealSimProgram, RefusesMoreEventsThanTheLogHolds) {
  SimProgram program(SEAL_SIM_PROGRAM, {"--tcp", "auto", "1001"});
  ASSERT_TRUE(program.Started());
  const std::string started = program.Printed("keyset 1001", 5000);
  ASSERT_NE(started.find("keyset 1001"), std::string::npos) << started;
  const std::string refused = "error: COUNT is a number up to 192, the events the seal's log holds\n";
  // No count means 1, and 0 adds none. 4294967295 fits the number type but exceeds 192; 4294967296
  // and -2 are no such number.
  const std::pair<const char*, std::string> cases[] = {
      {"event 1001", "ok\n"},      {"event 1001 0", "ok\n"},          {"event 1001 192", "ok\n"},
      {"event 1001 193", refused}, {"event 1001 4294967295", refused}, {"event 1001 4294967296", refused},
      {"event 1001 x", refused},   {"event 1001 -2", refused}};
  std::string expected;
  for (const auto& [command, answer] : cases) {
    program.Send(std::string(command) + "\n");
    expected += answer;
  }
  program.Send("quit\n");
  EXPECT_EQ(program.ExitStatus(), 0);
  const std::string printed = program.Printed();
  EXPECT_EQ(printed.substr(printed.find('\n', printed.find("keyset 1001")) + 1), expected);
}

// An address it cannot listen on ends it with a status of its own and the reason the system gave.
TEST(SealSimProgram, AnAddressItCannotListenOnEndsItSayingWhy) {
  // Listening on the address first makes the program's own listen fail with EADDRINUSE, which ends
  // it with status 1.
  sim::SealLinkSimulator taken;
  const std::string address = taken.ServeTcpOnFreeAddress();
  SimProgram program(SEAL_SIM_PROGRAM, {"--tcp", address, "1001"});
  ASSERT_TRUE(program.Started());
  EXPECT_EQ(program.ExitStatus(), 1);
  const std::string refusal = "zarn-seal-sim: seal simulator cannot listen on " + address +
                              " port 1418: " + std::strerror(EADDRINUSE) + "\n";
  EXPECT_NE(program.Printed(refusal, 3000).find(refusal), std::string::npos) << program.Printed();
  // The link itself names what is wrong with an address that is none.
  try {
    // Called directly, ServeTcp throws a runtime_error that names the address and the reason.
    sim::SealLinkSimulator().ServeTcp("999.1.1.1");
    ADD_FAILURE() << "listening on 999.1.1.1";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "seal simulator cannot listen on 999.1.1.1 port 1418: no IPv4 address in dotted decimal");
  }
}
