/*
 * Tests CToken against a simulated token that a sim::TokenRack plugs on COM7. The fixture opens a
 * CToken with short timings and requires one Ping to succeed first. Each test injects faults into
 * the simulator, calls token commands, and checks the results, the statuses, the cached key-set
 * table and the requests the simulator recorded. Several InjectFault calls in a row are taken one
 * per reply, which the key-set read relies on to break off at a chosen index. Many tests wait
 * until the simulator has answered every request before going on, so a late reply cannot be taken
 * for the next command.
 */
#include "token.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "keyset_time.h"
#include "thread_sleep.h"
#include "token_sim.h"

using namespace std::chrono;
using sim::TokenFault;
using sim::TokenFaultSpec;
using Bytes = std::vector<uint8_t>;

namespace {

// The second field is the command time-out of 200 ms that the tests below refer to.
constexpr TokenTimings Fast{300, 200, 2000};

long long MillisecondsSince(steady_clock::time_point start) {
  return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Key t, byte i holds 16 * t + i, so the four keys are 00..0F, 10..1F, 20..2F and 30..3F and all
// differ; the flags default to 0x0F.
sim::SimKeyset Keyset(uint32_t number, uint32_t time, uint8_t flags = 0x0F) {
  sim::SimKeyset k;
  k.number = number;
  k.time = time;
  k.flags = flags;
  for (size_t t = 0; t < 4; ++t)
    for (size_t i = 0; i < 16; ++i) k.keys[t][i] = uint8_t(16 * t + i);
  return k;
}


// Entry i has number 0x100 + i and time 1000 + i, so the last entry tells how far a read got.
std::vector<sim::SimKeyset> Keysets(int n) {
  std::vector<sim::SimKeyset> all;
  for (int i = 0; i < n; ++i) all.push_back(Keyset(uint32_t(0x100 + i), uint32_t(1000 + i)));
  return all;
}

// A simulated token on COM7 and the token link's view of it, identified by a Ping.
struct TokenTest : ::testing::Test {
  // rack is declared first, so it is built before sim and token and destroyed after them; the
  // token closes COM7 before the simulator goes.
  sim::TokenRack rack;
  sim::TokenSimulator& sim = rack.Plug(7);
  std::unique_ptr<CToken> token;

  void SetUp() override { Open(); }

  // The old token is released first: while it holds COM7, a second CToken is refused with
  // PortInUseError, as TokenOpen shows.
  void Open(const TokenTimings& timings = Fast) {
    token.reset();
    token = std::make_unique<CToken>(7, timings);
    ASSERT_TRUE(token->Ping());
  }

  size_t RequestCount() const { return sim.Requests().size(); }
};

TEST(TokenOpen, PortErrorsPassThrough) {
  sim::TokenRack rack;
  rack.Plug(7);
  auto thrown = [](unsigned port) {
    try {
      CToken token(port);
    } catch (int e) {
      return e;
    }
    return 0;
  };
  // Port 16 is refused with its own error, and an unmapped port gives ENOENT; the held COM7 gives
  // PortInUseError.
  EXPECT_EQ(thrown(16), RefusedTokenPortError);
  EXPECT_EQ(thrown(3), ENOENT);
  CToken first(7);
  EXPECT_EQ(thrown(7), platform::PortInUseError);
}

TEST_F(TokenTest, PingIdentifiesTheTokenAndThenChecksIt) {
  // The first Ping takes the serial; later Pings only check against it.
  EXPECT_EQ(token->Serial(), sim::DefaultTokenSerial);
  EXPECT_EQ(token->Status(), TokenReplyMarker);
  sim.InjectFault({TokenFault::ForeignSerial, 99});
  // A foreign serial fails one Ping and the next one succeeds. A changed serial keeps failing, and
  // Serial() keeps the first value.
  EXPECT_FALSE(token->Ping());
  EXPECT_TRUE(token->Ping());
  sim.InjectFault({TokenFault::ErrorBit});
  TokenStatus s = 0;
  EXPECT_FALSE(token->Ping(&s));
  EXPECT_EQ(s, TokenReplyMarker | TokenError);
  sim.SetSerial(12);
  EXPECT_FALSE(token->Ping());
  EXPECT_EQ(token->Serial(), sim::DefaultTokenSerial);
}

TEST_F(TokenTest, FirstPingLengthensTheByteTimeout) {
  // Before the first answer a byte is waited for 100 ms, after it the command time-out.
  token.reset();
  // Reopened with a 600 ms command time-out. A 250 ms late reply then misses the 100 ms wait
  // before the first answer but fits the wait after it.
  token = std::make_unique<CToken>(7, TokenTimings{300, 600, 2000});
  // Each request is answered once; the count of replies may lag behind the reply read.
  const size_t asked = RequestCount();
  sim.InjectFault({TokenFault::Late, 250});
  EXPECT_FALSE(token->Ping());
  // A failed first Ping leaves the serial at 0.
  EXPECT_EQ(token->Serial(), 0u);
  ASSERT_TRUE(sim.WaitForAnswered(asked + 1, seconds(3)));  // the late reply is on the line
  // This Ping succeeds although the late reply of the failed one is already on the line.
  ASSERT_TRUE(token->Ping());
  sim.InjectFault({TokenFault::Late, 250});
  EXPECT_TRUE(token->Ping());
}

TEST_F(TokenTest, RepliesAreCheckedBeforeAnythingIsTaken) {
  struct Case {
    const char* what;
    TokenFaultSpec fault;
    bool ok;
    int status;  // -1: the status field keeps the previous reply's
  };
  // Every case starts from EraseAll's 0x8000. Where no reply was taken, marked -1, Status() keeps
  // 0x8000 and the call's own status reads 0. "One byte too many" fails yet records 0x8000 in both
  // places. "Error bit with data" fails, but its 0x8001 is still kept.
  const Case cases[] = {
      {"plain", {}, true, 0x8000},
      {"error bit, no data", {TokenFault::ErrorBit}, true, 0x8001},
      {"error bit with data", {TokenFault::Raw, 0, {0x01, 0x80, 0x00}}, false, 0x8001},
      {"no marker", {TokenFault::NoMarker}, false, 0x0000},
      {"status 0, right length", {TokenFault::Raw, 0, Bytes(10, 0)}, false, 0x0000},
      {"one byte too many", {TokenFault::WrongLength}, false, 0x8000},
      {"one byte frame", {TokenFault::Raw, 0, {0x00}}, false, -1},
      {"silence", {TokenFault::Silence}, false, -1},
      {"noise first", {TokenFault::Garbage, 20}, true, 0x8000},
      {"empty frames first", {TokenFault::EmptyFrames, 3}, true, 0x8000},
      {"trickle below the time-out", {TokenFault::Trickle, 30}, true, 0x8000},
  };
  // The salt buffer is preset to 9s, so a write by a failed or refused call shows.
  const uint8_t untouched[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    token->EraseAll();  // a known status to start from: 0x8000
    sim.InjectFault(c.fault);
    uint8_t salt[8];
    std::memcpy(salt, untouched, 8);
    // The own status starts at 0x1234 so the check sees it overwritten, with 0 when no reply came.
    TokenStatus own = 0x1234;
    EXPECT_EQ(token->GetSalt(salt, &own), c.ok);
    EXPECT_EQ(token->Status(), c.status < 0 ? 0x8000 : c.status);
    EXPECT_EQ(own, c.status < 0 ? 0 : c.status);  // no reply: no status of its own
    if (!c.ok || (own & TokenError)) {
      EXPECT_EQ(std::memcmp(salt, untouched, 8), 0);
    }
    // Every request must be answered before the next case, so a late or trickled reply here is not
    // read by the next case.
    ASSERT_TRUE(sim.WaitForAnswered(RequestCount(), seconds(2)));
  }
}

TEST_F(TokenTest, AHangUpInTheMiddleFailsAtOnce) {
  // With a 2000 ms command time-out, both calls must still end within a second, so the hang-up is
  // noticed without waiting out the time-out.
  Open({300, 2000, 2000});
  sim.InjectFault({TokenFault::Unplug});
  uint8_t salt[8];
  auto start = steady_clock::now();
  EXPECT_FALSE(token->GetSalt(salt));
  EXPECT_FALSE(token->Ping());
  EXPECT_LT(MillisecondsSince(start), 1000);
}

TEST_F(TokenTest, ALateReplyIsNotTakenForTheNextCommand) {
  sim.AddKeyset(Keyset(0x100, 1));
  sim.InjectFault({TokenFault::Late, 400});
  uint8_t salt[8];
  EXPECT_FALSE(token->GetSalt(salt));  // times out after 200 ms
  // Two answered requests: the fixture's Ping and the late salt reply.
  ASSERT_TRUE(sim.WaitForAnswered(2, seconds(2)));
  // The salt reply (10 bytes) now waits on the line; the erase must read its own.
  TokenStatus s = 0;
  // The erase must pass over the salt reply and take its own, as the plain status and the emptied
  // table show.
  EXPECT_TRUE(token->EraseAll(&s));
  EXPECT_EQ(s, TokenReplyMarker);
  EXPECT_TRUE(sim.Keysets().empty());
  EXPECT_TRUE(token->Ping());
}

TEST_F(TokenTest, EachCommandGivesItsOwnStatus) {
  sim.AddKeyset(Keyset(0x100, 1));
  sim.InjectFault({TokenFault::ErrorBit});
  TokenStatus erase = 0;
  EXPECT_TRUE(token->EraseAll(&erase));
  EXPECT_TRUE(token->Ping());  // the scan thread's Ping in between
  EXPECT_EQ(token->Status(), TokenReplyMarker);
  // Status() follows the last command, the Ping, while the erase's own status keeps its error bit;
  // the refused erase left the key-set in place.
  EXPECT_EQ(erase, TokenReplyMarker | TokenError);
  EXPECT_EQ(sim.Keysets().size(), 1u);
}

TEST_F(TokenTest, EraseAllSendsTheConfirmationWord) {
  sim.SetKeysets(Keysets(3));
  sim.ClearRequests();
  TokenStatus s = 0;
  EXPECT_TRUE(token->EraseAll(&s));
  EXPECT_EQ(s, TokenReplyMarker);
  auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, 15);
  // One request of command 15 with these eight data bytes.
  EXPECT_EQ(requests[0].data, (Bytes{0x45, 0x52, 0x41, 0x53, 0x45, 0x41, 0x4C, 0x4C}));
  EXPECT_TRUE(sim.Keysets().empty());
}

TEST_F(TokenTest, ReadKeysetsOfAnEmptyToken) {
  sim.ClearRequests();
  EXPECT_TRUE(token->ReadKeysets());
  EXPECT_EQ(token->Count(), 0);
  EXPECT_EQ(token->Capacity(), sim::SimTokenCapacity);
  auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, 4);
  // One request of command 4 with index 0 as two zero bytes is enough for an empty token, and the
  // capacity is known after it.
  EXPECT_EQ(requests[0].data, (Bytes{0, 0}));
}

TEST_F(TokenTest, ReadKeysetsCopiesTheTable) {
  sim.SetKeysets({Keyset(74565, 0, 0x0B), Keyset(256, 300000000), Keyset(0x200, 7, 0x01)});
  EXPECT_TRUE(token->ReadKeysets());
  auto table = token->Keysets();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(uint32_t(table[0].KeysetNumber), 74565u);
  EXPECT_EQ(table[0].KeyFlags, 0x0B);
  EXPECT_EQ(uint32_t(table[1].KeysetTime), 300000000u);
  EXPECT_EQ(uint32_t(table[2].KeysetNumber), 0x200u);
}

TEST_F(TokenTest, ReadKeysetsKeepsToTheTableSize) {
  sim.SetCapacity(1000);
  sim.SetKeysets(Keysets(950));
  sim.ClearRequests();
  EXPECT_TRUE(token->ReadKeysets());
  // The simulator holds 950 key-sets of 1000 slots, yet capacity and count stop at MaxKeysets.
  // Exactly that many requests go out, and the last entry is number 0x100 + MaxKeysets - 1.
  EXPECT_EQ(token->Capacity(), MaxKeysets);
  EXPECT_EQ(token->Count(), MaxKeysets);
  EXPECT_EQ(RequestCount(), size_t(MaxKeysets));
  EXPECT_EQ(uint32_t(token->Keysets().back().KeysetNumber), uint32_t(0x100 + MaxKeysets - 1));
}

TEST_F(TokenTest, ReadKeysetsThatStopsEarlyCountsOnlyWhatItRead) {
  sim.SetKeysets(Keysets(5));
  ASSERT_TRUE(token->ReadKeysets());
  ASSERT_EQ(token->Count(), 5);

  // The token now holds other key-sets; the second read breaks off at index 2.
  std::vector<sim::SimKeyset> other;
  for (int i = 0; i < 5; ++i) other.push_back(Keyset(uint32_t(0x900 + i), 5));
  sim.SetKeysets(other);
  // Two plain replies, then silence: indices 0 and 1 are read, and index 2 fails.
  sim.InjectFault({});
  sim.InjectFault({});
  sim.InjectFault({TokenFault::Silence});
  EXPECT_FALSE(token->ReadKeysets());
  auto table = token->Keysets();
  // The table holds only the two new entries, not a mix with the five before them.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(uint32_t(table[1].KeysetNumber), 0x901u);
  uint16_t index;
  EXPECT_FALSE(token->FindKeyset(0x102, 1002, -1, index));  // a stale entry is not found

  // A refusal ends the loop too, with a true result.
  ASSERT_TRUE(sim.WaitForAnswered(RequestCount(), seconds(2)));
  // A plain reply, then a refusal at index 1: the read returns true with the error status and a
  // count of 1.
  sim.InjectFault({});
  sim.InjectFault({TokenFault::ErrorBit});
  TokenStatus s = 0;
  EXPECT_TRUE(token->ReadKeysets(&s));
  EXPECT_EQ(s, TokenReplyMarker | TokenError);
  EXPECT_EQ(token->Count(), 1);

  // A first read that fails or is refused says nothing of the table: the old one stays.
  ASSERT_TRUE(sim.WaitForAnswered(RequestCount(), seconds(2)));
  // A first read that fails leaves the one-entry table alone; a refused one does too, though it
  // returns true.
  sim.InjectFault({TokenFault::Silence});
  EXPECT_FALSE(token->ReadKeysets());
  ASSERT_EQ(token->Count(), 1);
  EXPECT_EQ(uint32_t(token->Keysets()[0].KeysetNumber), 0x900u);
  ASSERT_TRUE(sim.WaitForAnswered(RequestCount(), seconds(2)));
  sim.InjectFault({TokenFault::ErrorBit});
  EXPECT_TRUE(token->ReadKeysets());
  EXPECT_EQ(token->Count(), 1);
}

// The first 8 bytes hold number and time, each low byte first, and the rest is 0xAB. For example,
// 74565 = 0x12345 gives 45 23 01 00.
Bytes Record(uint32_t number, uint32_t time) {
  Bytes r(KeysetRecordSize, 0xAB);
  for (int i = 0; i < 4; ++i) {
    r[size_t(i)] = uint8_t(number >> (8 * i));
    r[size_t(4 + i)] = uint8_t(time >> (8 * i));
  }
  return r;
}

TEST_F(TokenTest, StoreKeysetAppendsWhatTheTokenStored) {
  sim.SetKeysets(Keysets(2));
  ASSERT_TRUE(token->ReadKeysets());
  TokenStatus s = 0;
  EXPECT_TRUE(token->StoreKeyset(Record(74565, 42).data(), &s));
  EXPECT_EQ(s, TokenReplyMarker);
  auto table = token->Keysets();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(uint32_t(table[2].KeysetNumber), 74565u);
  EXPECT_EQ(uint32_t(table[2].KeysetTime), 42u);
  // The record never set flags to 0x0F, since its bytes past the first 8 are all 0xAB; the
  // simulator keeps those 0xAB key bytes.
  EXPECT_EQ(table[2].KeyFlags, 0x0F);
  ASSERT_EQ(sim.Keysets().size(), 3u);
  EXPECT_EQ(sim.Keysets()[2].keys[3][15], 0xAB);

  sim.InjectFault({TokenFault::ErrorBit});
  // A refused store returns true with the error status and leaves the count at 3.
  EXPECT_TRUE(token->StoreKeyset(Record(1, 1).data(), &s));
  EXPECT_EQ(s, TokenReplyMarker | TokenError);
  EXPECT_EQ(token->Count(), 3);
}

TEST_F(TokenTest, StoreKeysetOnAFullTableWritesNothingPastIt) {
  sim.SetCapacity(1000);
  sim.SetKeysets(Keysets(MaxKeysets));
  ASSERT_TRUE(token->ReadKeysets());
  ASSERT_EQ(token->Count(), MaxKeysets);
  EXPECT_TRUE(token->StoreKeyset(Record(0xABCDEF00, 1).data()));  // the token still takes it
  // The table stays at MaxKeysets with its old last entry, so the stored number cannot be found.
  EXPECT_EQ(token->Count(), MaxKeysets);
  EXPECT_EQ(uint32_t(token->Keysets().back().KeysetNumber), uint32_t(0x100 + MaxKeysets - 1));
  uint16_t index;
  EXPECT_FALSE(token->FindKeyset(0xABCDEF00, 1, -1, index));
}

TEST_F(TokenTest, ChecksWithoutIoComeFirst) {
  sim.SetKeysets(Keysets(2));
  ASSERT_TRUE(token->ReadKeysets());
  sim.ClearRequests();
  uint8_t block[16] = {};
  // Index 2 is past the two entries, and key indices 4 and -1 are outside 0..3. All three fail
  // without a request, while a valid select sends one.
  EXPECT_FALSE(token->SelectKeyset(2));
  EXPECT_FALSE(token->Encrypt(4, block, 16));
  EXPECT_FALSE(token->Decrypt(-1, block, 16));
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_TRUE(token->SelectKeyset(1));
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(TokenTest, BlocksAreEncryptedWithTheSelectedKeyset) {
  // Known answers: AES-128 of FIPS-197, and DES of "Now is t" (two equal key halves).
  sim::SimKeyset k = Keyset(0x100, 1, 0x0B);
  // Index 0 holds another key-set, so selecting index 1 is what picks these keys: key 0 is 00..0F
  // and key 3 is the 8-byte DES key twice.
  for (size_t i = 0; i < 16; ++i) k.keys[0][i] = uint8_t(i);
  const uint8_t des[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::memcpy(k.keys[3].data(), des, 16);
  sim.SetKeysets({Keyset(0x50, 1), k});
  ASSERT_TRUE(token->ReadKeysets());
  ASSERT_TRUE(token->SelectKeyset(1));

  uint8_t block[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const uint8_t cipher[16] = {0x69, 0xC4, 0xE0, 0xD8, 0x6A, 0x7B, 0x04, 0x30, 0xD8, 0xCD, 0xB7, 0x80, 0x70, 0xB4, 0xC5, 0x5A};
  TokenStatus s = 0;
  // Encryption works in place; decrypting with the same key gives the plain block back.
  ASSERT_TRUE(token->Encrypt(0, block, 16, &s));
  EXPECT_EQ(s, TokenReplyMarker);
  EXPECT_EQ(std::memcmp(block, cipher, 16), 0);
  ASSERT_TRUE(token->Decrypt(0, block, 16));
  EXPECT_EQ(std::memcmp(block, plain, 16), 0);

  uint8_t small[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  const uint8_t smallCipher[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  // Key 3 takes an 8-byte block.
  ASSERT_TRUE(token->Encrypt(3, small, 8));
  EXPECT_EQ(std::memcmp(small, smallCipher, 8), 0);

  // The key-set lacks the identification key (flag bit 2): the token refuses.
  EXPECT_TRUE(token->Encrypt(2, block, 16, &s));
  // 0x0B is binary 1011: bit 2 is clear, so key 2 is refused and the block stays plain.
  EXPECT_EQ(s, TokenReplyMarker | TokenError);
  EXPECT_EQ(std::memcmp(block, plain, 16), 0);
}

TEST_F(TokenTest, FindKeysetLooksAtTheFirstEntryOfNumberAndTime) {
  sim.SetKeysets({Keyset(74565, 0, 0x07), Keyset(256, 300000000, 0x0F), Keyset(74565, 0, 0x0F)});
  ASSERT_TRUE(token->ReadKeysets());
  uint16_t index = 99;
  EXPECT_TRUE(token->FindKeyset(74565, 0, -1, index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(token->FindKeyset(74565, 0, 3, index));  // the later duplicate is never looked at
  EXPECT_TRUE(token->FindKeyset(256, 300000000, 3, index));
  EXPECT_EQ(index, 1);
  index = 99;
  // On a miss the index keeps what it held.
  EXPECT_FALSE(token->FindKeyset(256, 1, -1, index));
  EXPECT_EQ(index, 99);

  // Names match by number and time. 74565 = 291 * 256 + 69 reads as 00291-69, 256 as 00001-0, and
  // time 0 as 2000-01-01 00:00:00. A name cut short by one digit finds nothing.
  EXPECT_TRUE(token->FindKeysetByName(L"00291-69 2000-01-01 00:00:00", -1));
  EXPECT_FALSE(token->FindKeysetByName(L"00291-69 2000-01-01 00:00:00", 3));
  EXPECT_TRUE(token->FindKeysetByName(L"00001-0 2009-07-04 05:20:00", 3));
  EXPECT_FALSE(token->FindKeysetByName(L"00001-0 2009-07-04 05:20:0", -1));

  // Clearing empties the table but keeps the capacity.
  token->ClearKeysets();
  EXPECT_FALSE(token->FindKeyset(74565, 0, -1, index));
  EXPECT_EQ(token->Capacity(), sim::SimTokenCapacity);
}

TEST_F(TokenTest, PasswordLock) {
  const sim::Key16 key{1, 2, 3}, verifier{4, 5, 6};
  const sim::Salt8 salt{7, 7, 7, 7, 7, 7, 7, 7};
  sim.SetPassword(key, verifier, salt);
  TokenStatus s = 0;
  ASSERT_TRUE(token->Ping(&s));
  // A locked token shows the lock bit on Ping.
  EXPECT_EQ(s, TokenReplyMarker | TokenPasswordLock);
  EXPECT_TRUE(token->ReadKeysets(&s));
  EXPECT_TRUE(s & TokenError);  // a locked token serves no key-sets

  uint8_t got[8];
  ASSERT_TRUE(token->GetSalt(got));
  EXPECT_EQ(std::memcmp(got, salt.data(), 8), 0);
  // With key and verifier swapped the call still returns true, but the lock stays; the right order
  // clears it.
  EXPECT_TRUE(token->Unlock(verifier.data(), key.data(), &s));
  EXPECT_EQ(s, TokenReplyMarker | TokenPasswordLock);
  EXPECT_TRUE(token->Unlock(key.data(), verifier.data(), &s));
  EXPECT_EQ(s, TokenReplyMarker);

  // A new password: it holds from the next plug-in on.
  const uint8_t newKey[16] = {9}, newVerifier[16] = {8}, newSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The new password does not lock the token now; the status stays plain.
  EXPECT_TRUE(token->Lock(newKey, newVerifier, newSalt, &s));
  EXPECT_EQ(s, TokenReplyMarker);
  // The token closes COM7 before the simulator is plugged again and the fixture pings it.
  token.reset();
  rack.Plug(7);
  Open();
  EXPECT_EQ(token->Status(), TokenReplyMarker | TokenPasswordLock);
  ASSERT_TRUE(token->GetSalt(got));
  EXPECT_EQ(std::memcmp(got, newSalt, 8), 0);
  EXPECT_TRUE(token->Unlock(newKey, newVerifier, &s));
  EXPECT_EQ(s, TokenReplyMarker);
}

TEST_F(TokenTest, BootstrapLoaderPassword) {
  sim::Bsl32 old{};
  old[0] = 0x11;
  sim.SetBslPassword(old);
  uint8_t wrong[32] = {}, fresh[32];
  for (int i = 0; i < 32; ++i) fresh[i] = uint8_t(0xA0 + i);
  TokenStatus s = 0;
  // A wrong old password is refused with the error bit; the right one makes the simulator hold the
  // 32 new bytes.
  EXPECT_TRUE(token->SetBslPassword(wrong, fresh, &s));
  EXPECT_EQ(s, TokenReplyMarker | TokenError);
  EXPECT_TRUE(token->SetBslPassword(old.data(), fresh, &s));
  EXPECT_EQ(s, TokenReplyMarker);
  EXPECT_EQ(std::memcmp(sim.BslPassword().data(), fresh, 32), 0);
}

TEST_F(TokenTest, FirmwareAuthenticationWaitsLongAndKeepsPingsOffThePort) {
  const sim::Key16 firmware{0x2B, 0x7E, 0x15, 0x16};
  sim.SetFirmwareKey(firmware);
  sim.SetFirmwareDelay(milliseconds(700));  // longer than the command time-out of 200 ms
  const sim::Key16 challenge{5, 4, 3, 2, 1};
  uint8_t response[16] = {};
  auto running = std::async(std::launch::async, [&] {
    TokenStatus s = 0;
    bool ok = token->AuthenticateFirmware(challenge.data(), response, &s);
    return ok && s == TokenReplyMarker;
  });
  // The fixture's Ping and command 18.
  ASSERT_TRUE(sim.WaitForRequests(2, seconds(2)));
  sim.ClearRequests();
  // While command 18 runs, Busy is true. A Ping returns true within 50 ms and sends no request, as
  // the empty list afterwards shows.
  EXPECT_TRUE(token->Busy());
  auto start = steady_clock::now();
  EXPECT_TRUE(token->Ping());
  EXPECT_LT(MillisecondsSince(start), 50);
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(token->Busy());
  EXPECT_EQ(sim.Requests().size(), 0u);
  // The response must equal what the simulator derives from the firmware key and the challenge.
  auto expected = sim::FirmwareResponse(firmware, challenge);
  EXPECT_EQ(std::memcmp(response, expected.data(), 16), 0);

  // Back to the command time-out afterwards.
  sim.InjectFault({TokenFault::Silence});
  start = steady_clock::now();
  EXPECT_FALSE(token->Ping());
  EXPECT_LT(MillisecondsSince(start), 1000);
}

// A Ping that already waits for the mutex when command 18 takes it times out; that is
// a busy token. A Ping that times out behind anything else is a failed one.
TEST_F(TokenTest, PingThatTimesOutBehindFirmwareAuthenticationCountsAsBusy) {
  sim.SetFirmwareDelay(milliseconds(900));
  uint8_t salt[8], response[16];
  const uint8_t challenge[16] = {};
  // A slow but good reply keeps the mutex for about 120 ms (12 bytes, 10 ms apart), well
  // within the 300 ms that command 18 waits for it, also on a loaded machine.
  sim.InjectFault({TokenFault::Trickle, 10});
  auto holder = std::async(std::launch::async, [&] { return token->GetSalt(salt); });
  // The fixture's Ping and the slow GetSalt.
  ASSERT_TRUE(sim.WaitForRequests(2, seconds(2)));
  std::atomic<pid_t> firmwareThread{0};
  auto firmware = std::async(std::launch::async, [&] {
    // Kept so the loop can ask SleepsIn whether this thread sleeps in the futex system call.
    firmwareThread = pid_t(::syscall(SYS_gettid));
    return token->AuthenticateFirmware(challenge, response);
  });
  // Command 18 waits for the mutex that the holder has, before the Ping comes.
  bool waiting = false;
  for (auto end = steady_clock::now() + seconds(10); !waiting && steady_clock::now() < end;
       std::this_thread::yield())
    waiting = firmwareThread != 0 && SleepsIn(firmwareThread, SYS_futex);
  ASSERT_TRUE(waiting) << "command 18 never waited for the mutex";
  // Command 18 is queued but not yet running, so Busy is still false when this Ping starts.
  ASSERT_FALSE(token->Busy());
  EXPECT_TRUE(token->Ping());
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(firmware.get());

  // 12 bytes 40 ms apart keep the mutex longer than a Ping waits for it.
  sim.InjectFault({TokenFault::Trickle, 40});
  size_t before = RequestCount();
  holder = std::async(std::launch::async, [&] { return token->GetSalt(salt); });
  ASSERT_TRUE(sim.WaitForRequests(before + 1, seconds(2)));
  // Without command 18 waiting, the Ping times out behind the slow GetSalt, fails, and sends no
  // request of its own.
  EXPECT_FALSE(token->Ping());
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(RequestCount(), before + 1);
}

TEST_F(TokenTest, CommandsFromSeveralThreadsStayWhole) {
  // Two tables that the token holds in turn; a reader must only ever see one of them whole.
  std::vector<sim::SimKeyset> tables[2];
  for (int i = 0; i < 20; ++i) {
    tables[0].push_back(Keyset(uint32_t(0xA00 + i), uint32_t(1000 + i)));
    tables[1].push_back(Keyset(uint32_t(0xB00 + i), uint32_t(2000 + i)));
  }
  auto whole = [](const std::vector<KeysetInfo>& t) {
    if (t.empty()) return true;  // before the first read
    if (t.size() != 20) return false;
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].KeysetNumber != (t[0].KeysetNumber & ~0xFFu) + i) return false;
    return true;
  };
  std::atomic<int> failures{0}, torn{0}, looks{0};
  std::atomic<bool> reading{true};
  // 40 Ping and GetSalt pairs run alongside the reloads; each failure is counted.
  auto pinger = std::async(std::launch::async, [&] {
    uint8_t salt[8];
    for (int i = 0; i < 40; ++i)
      if (!token->Ping() || !token->GetSalt(salt)) ++failures;
  });
  auto finder = std::async(std::launch::async, [&] {
    uint16_t index;
    while (reading) {
      const auto table = token->Keysets();
      ++looks;
      if (!whole(table)) ++torn;
      // A key-set of the table just seen is found, unless the table changed meanwhile.
      for (const auto& k : table)
        if (!token->FindKeyset(k.KeysetNumber, k.KeysetTime, -1, index) &&
            token->Keysets().front().KeysetNumber == table.front().KeysetNumber)
          ++failures;
    }
  });
  // Eight reloads alternate the two tables, and each must read all 20.
  for (int i = 0; i < 8; ++i) {
    sim.SetKeysets(tables[i % 2]);
    if (!token->ReadKeysets() || token->Count() != 20) ++failures;
  }
  pinger.get();
  // The finder is stopped only after the pinger ends, so its looks overlap the reloads and the
  // pings.
  reading = false;
  finder.get();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "of " << looks << " looks at the table";
  EXPECT_GT(looks, 8);
}

}  // namespace
