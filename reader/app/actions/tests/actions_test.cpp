// Seal operations through RunAction against a simulated seal on a pseudo-terminal, with
// the real crypto service (started by activation on a private bus) doing the key work.
#include "actions.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "port.h"
#include "pseudo_terminal.h"
#include "seal_link_sim.h"
#include "seal_test_env.h"

using namespace std::chrono_literals;

namespace {

// The serial that both the simulated seal and the TSeal in SetUp are built with; one find test
// reads the same number back out of a request's payload.
constexpr uint32_t Serial = 5150;
constexpr uint32_t PortTimeout = 500;

// Counts the nodes the xpath selects in the document's DOM, reached through WithDom, so that a
// test can check how many records of each kind an operation filed.
size_t Count(const TZarnDocument& document, const char* xpath) {
  return document.WithDom([&](const pugi::xml_document& d) { return d.select_nodes(xpath).size(); });
}

// Counts the requests the simulated seal has logged whose command letter matches; each match adds
// one.
size_t Requests(const sim::SimulatedSeal& seal, char command) {
  size_t n = 0;
  for (const auto& c : seal.Commands()) n += c.command == command;
  return n;
}

// Each test begins with a simulated seal on the link, served on port 7 through a pseudo-terminal,
// its keyset stored in the key database, and a challenge already run through RunAction. Results
// land in this fixture's document and progress bar.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seal_.Attach(link_);
    // Port numbers missing from this map do not open; the tests that use ports 9 and 99 rely on
    // that.
    map_ = std::make_unique<sim::ScopedPortMap>(std::vector<sim::ScopedPortMap::Entry>{{7, link_.ServePty()}});
    seal_test::TestWorld::Get().ServeKeyDatabase(true);
    seal_test::FreshDatabase();
    seal_test::StoreInDatabase(seal_.Keyset());
    // RunAction files into the document and bar given here; TearDown hands it an empty host before
    // the fixture's document and bar are destroyed.
    SetActionHost({&document_, &bar_});
    params_.Seal = std::make_shared<TSeal>(Serial);
    params_.Port = std::make_shared<TSerialPort>(7, PortTimeout);
    // An ASSERT in SetUp ends the test before its body when the challenge fails, so every body
    // below starts from a seal that has been challenged.
    ASSERT_TRUE(RunAction(ChallengeThread, params_));
  }
  void TearDown() override { SetActionHost({}); }

  // Runs the operation while a window-thread timer watches; watch returns true when done.
  bool RunWatched(TThreadProcedure procedure, std::function<bool()> watch) {
    // The timer lives on this stack frame and fires while RunAction is still running, which is how
    // watch can cancel or start a second action mid-operation. Once watch has returned true it is
    // not called again, so its side effects happen once.
    QTimer timer;
    bool watching = true;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (watching && watch()) watching = false;
    });
    // Polls every 2 ms.
    timer.start(2);
    return RunAction(procedure, params_);
  }

  sim::SealLinkSimulator link_;
  sim::SimulatedSeal seal_{Serial, 3};
  std::unique_ptr<sim::ScopedPortMap> map_;
  TZarnDocument document_;
  QProgressBar bar_;
  TActionParams params_;
};

// The expected counts fit one page for each run of 12 from page (total − wanted) / 12 to page
// total / 12: 100 total with 30 wanted gives pages 5 to 8, four. An empty log or nothing wanted
// still gives one, a wanted count above the total is cut to it, and 300 of 300 gives 25.
TEST(PagesToRead, WorkedExamples) {
  struct Case {
    uint32_t total, wanted, perPage, pages;
  };
  for (const Case& c : {Case{100, 30, 12, 4}, Case{36, 12, 12, 2}, Case{5, 10, 12, 1}, Case{0, 10, 12, 1},
                        Case{100, 0, 12, 1}, Case{24, 12, 12, 2}, Case{13, 13, 12, 2}, Case{300, 300, 12, 25}})
    EXPECT_EQ(PagesToRead(c.total, c.wanted, c.perPage), c.pages) << c.total << " " << c.wanted;
}

// Operations run in the order a session uses them: logon with an operator, status, pad write, read
// and clear, clock sync, read-out, then logoff and the keyset changes.
TEST_F(ActionsTest, EveryOperationRunsAndFilesItsResults) {
  params_.Operator1ID = 289;
  ASSERT_TRUE(RunAction(LogonThread, params_));
  EXPECT_TRUE(seal_.LoggedOn());
  EXPECT_EQ(seal_.Operator1(), 289);

  ASSERT_TRUE(RunAction(StatusThread, params_));
  EXPECT_EQ(Count(document_, "/zarn/seal/key/status"), 1u);
  // After each operation the bar is hidden again but keeps the range it last had: two steps for a
  // status.
  EXPECT_TRUE(bar_.isHidden());
  EXPECT_EQ(bar_.maximum(), 2);

  std::string text = "Seal 5150 at gate 3";
  params_.PadText = &text;
  ASSERT_TRUE(RunAction(WritePadThread, params_));
  // The pad write's range is the two base steps plus two for each of four pages, although the
  // 19-character text fits in one page.
  EXPECT_EQ(bar_.maximum(), 2 + 4 * 2);
  std::string read;
  params_.PadText = &read;
  ASSERT_TRUE(RunAction(ReadPadThread, params_));
  EXPECT_EQ(read, text);
  EXPECT_EQ(Count(document_, "/zarn/seal/key/pad"), 1u);
  // The cleared pad reads back as the empty string, replacing what the last read put there.
  ASSERT_TRUE(RunAction(ClearPadThread, params_));
  ASSERT_TRUE(RunAction(ReadPadThread, params_));
  EXPECT_EQ(read, "");

  seal_.SetClockOffset(-120);
  // A clock offset of −120 must end within 2 of 0 after synchronising.
  ASSERT_TRUE(RunAction(SynchronizeThread, params_));
  EXPECT_NEAR(seal_.ClockOffset(), 0, 2);

  // Thirty events, 1001 to 1030, at twelve per page fill pages 0 to 2; system events and
  // state-of-health records are set to 0.
  for (uint32_t t = 1; t <= 30; ++t) seal_.AddSealEvent(1000 + t);
  params_.SealEventsToRead = 30;
  params_.SystemEventsToRead = 0;
  params_.SoHRecordsToRead = 0;
  ASSERT_TRUE(RunAction(ReadoutThread, params_));
  // Three seal-event pages and the current system-event page; no state of health.
  EXPECT_EQ(Count(document_, "/zarn/seal/key/page"), 4u);

  ASSERT_TRUE(RunAction(LogoffThread, params_));
  EXPECT_FALSE(seal_.LoggedOn());
  // A new keyset must get a number different from the one before, and an erased one must read 0.
  const uint32_t before = seal_.Keyset().number;
  ASSERT_TRUE(RunAction(CreateKeysetThread, params_));
  EXPECT_NE(seal_.Keyset().number, before);
  ASSERT_TRUE(RunAction(EraseKeysetThread, params_));
  EXPECT_EQ(seal_.Keyset().number, 0u);
}

TEST_F(ActionsTest, APortThatDoesNotOpenGivesItsCode) {
  // The open fails, the error code lands in Result, and the bar and the busy flag are reset even
  // on this early exit.
  params_.Port = std::make_shared<TSerialPort>(9, PortTimeout);  // not in the map
  EXPECT_FALSE(RunAction(StatusThread, params_));
  EXPECT_EQ(params_.Result, SealError::OpenComport);
  EXPECT_TRUE(bar_.isHidden());
  EXPECT_FALSE(ActionBusy);
}

TEST_F(ActionsTest, CancelEndsAReadOutKeepingThePagesReadAndASecondOperationIsRefused) {
  // 120 events are ten full pages. Each page request is delayed so that the watcher sees the
  // read-out mid-way; once three page requests have gone out it tries a second operation, which
  // must be refused while the bar is up and leave its Result at 4242, and then cancels.
  for (uint32_t t = 1; t <= 12 * 10; ++t) seal_.AddSealEvent(1000 + t);
  seal_.InjectFault('P', sim::SealFaultSpec(sim::SealFault::Delay, 150, 0));
  params_.SealEventsToRead = 120;
  TActionParams second;
  second.Result = 4242;
  bool refused = false;
  int largestMaximum = 0, largestValue = 0;
  // The bar shows before the read-out sets its range: none of its own meanwhile.
  bar_.setRange(0, 0);
  const bool ok = RunWatched(ReadoutThread, [&] {
    largestMaximum = std::max(largestMaximum, bar_.maximum());
    largestValue = std::max(largestValue, bar_.value());
    if (Requests(seal_, 'P') < 3) return false;
    refused = !RunAction(StatusThread, second) && bar_.isVisible();
    ActionCanceled = true;
    return true;
  });
  EXPECT_TRUE(ok);
  // A canceled read-out still returns true with Result 0.
  EXPECT_EQ(params_.Result, 0);
  EXPECT_TRUE(refused);
  EXPECT_EQ(second.Result, 4242);
  // Exactly three page requests: the cancel stops a fourth from being sent.
  EXPECT_EQ(Requests(seal_, 'P'), 3u);
  // The page under way when the cancel came is kept with the others.
  EXPECT_EQ(Count(document_, "/zarn/seal/key/page"), 3u);
  // 2 + (10 + 1) × 2 = 24: two base steps plus two per page for eleven pages, which is 120/12 −
  // 0/12 + 1 by the pattern of the worked examples.
  EXPECT_EQ(largestMaximum, 2 + (10 + 1) * 2);
  // Progress passed the first two steps before the cancel.
  EXPECT_GT(largestValue, 2);
  EXPECT_TRUE(bar_.isHidden());
  EXPECT_FALSE(ActionBusy);
}

TEST_F(ActionsTest, LogPagesAreReadNewestFirstAndWrapAround) {
  // Called directly rather than through RunAction, so the port is opened and closed by hand;
  // ClearCommands drops the challenge's commands so that only the page reads are recorded.
  // Starting at page 2 and asking for five, the reads go 2, 1, 0, then wrap to 9, the highest page
  // passed, and 8.
  TCryptoToken token;
  ASSERT_EQ(params_.Port->Open({}, {}), 0);
  seal_.ClearCommands();
  EXPECT_EQ(ReadLogPages(*params_.Seal, *params_.Port, token, 2, 9, 0, 5), 0);
  params_.Port->Close();
  std::vector<int> pages;
  for (const auto& c : seal_.Commands()) pages.push_back(c.option);
  EXPECT_EQ(pages, (std::vector<int>{2, 1, 0, 9, 8}));
}

TEST_F(ActionsTest, PadSizesAtTheLimitsAndWithoutPages) {
  struct Case {
    uint8_t pages;
    size_t length;
    SealErrorCode result;
  };
  // Each pad page holds 64 bytes and two bytes of the pad go to the length, so four pages take at
  // most 4 × 64 − 2 = 254 characters. 255 is refused, and a seal without pad pages refuses any
  // write, even an empty one.
  for (const Case& c : {Case{4, 4 * 64 - 2, 0}, Case{4, 4 * 64 - 1, SealError::InvalidSize},
                        Case{0, 0, SealError::InvalidSize}, Case{0, 5, SealError::InvalidSize}}) {
    seal_.SetPadPageCount(c.pages);
    std::string text(c.length, 'x');
    params_.PadText = &text;
    RunAction(WritePadThread, params_);
    EXPECT_EQ(params_.Result, c.result) << int(c.pages) << " " << c.length;
  }
  // Reading a seal without pad pages succeeds and sets the text to empty, over "old".
  seal_.SetPadPageCount(0);
  std::string read = "old";
  params_.PadText = &read;
  EXPECT_TRUE(RunAction(ReadPadThread, params_));
  EXPECT_EQ(read, "");

  // A length field beyond the pad gives the whole pad.
  seal_.SetPadPageCount(2);
  sim::SealPage first{};
  first.fill('a');
  // 0xFF 0xFF in the first two bytes of page 0 make a length far past two pages; the read gives 2
  // × 64 − 2 = 126 characters.
  first[0] = 0xFF;
  first[1] = 0xFF;
  seal_.SetPadPage(0, first);
  EXPECT_TRUE(RunAction(ReadPadThread, params_));
  EXPECT_EQ(read.size(), 2u * 64 - 2);
}

TEST_F(ActionsTest, ACancelOnceAPadWriteHasBegunStillWritesEveryPage) {
  // Each pad write request is delayed and the cancel comes once the first has gone out, yet all
  // four pages are written and the text reads back whole.
  seal_.InjectFault('W', sim::SealFaultSpec(sim::SealFault::Delay, 100, 0));
  std::string text(200, 'z');
  params_.PadText = &text;
  EXPECT_TRUE(RunWatched(WritePadThread, [&] {
    if (Requests(seal_, 'W') < 1) return false;
    ActionCanceled = true;
    return true;
  }));
  EXPECT_EQ(Requests(seal_, 'W'), 4u);
  seal_.ClearFaults();
  std::string read;
  params_.PadText = &read;
  ASSERT_TRUE(RunAction(ReadPadThread, params_));
  EXPECT_EQ(read, text);
}

TEST(RunActionOnAll, WaitsForEveryThread) {
  // Seventy records, each worker sleeping 20 ms before setting Result, all show 7 once the call
  // returns, so RunActionOnAll returned only after every worker was done. An empty list also
  // returns true, and the busy flag is clear afterwards.
  std::vector<TActionParams> records(70);
  std::vector<TActionParams*> list;
  for (auto& r : records) list.push_back(&r);
  EXPECT_TRUE(RunActionOnAll(
      [](TActionParams& p) {
        std::this_thread::sleep_for(20ms);
        p.Result = 7;
      },
      list));
  for (const auto& r : records) EXPECT_EQ(r.Result, 7);
  std::vector<TActionParams*> none;
  EXPECT_TRUE(RunActionOnAll([](TActionParams& p) { p.Result = 1; }, none));
  EXPECT_FALSE(ActionBusy);
}


// ---- finding seals and logging off all ----

class FindSealsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 7 serves the link simulator alone, with no keyset or database, and the host has no
    // document, only the bar.
    map_ = std::make_unique<sim::ScopedPortMap>(std::vector<sim::ScopedPortMap::Entry>{{7, link_.ServePty()}});
    SetActionHost({nullptr, &bar_});
    record_.Port = std::make_shared<TSerialPort>(7, PortTimeout);
  }
  void TearDown() override { SetActionHost({}); }
  // Copies the 32 slots of FoundSeals; a zero slot holds no seal.
  std::vector<uint32_t> Found() const {
    return std::vector<uint32_t>(std::begin(record_.FoundSeals), std::end(record_.FoundSeals));
  }
  // Seals of the link only: each answers every request addressed to it or to 0.
  void AddAnsweringSeals(uint32_t first, uint32_t count) {
    // Serials first to first + count − 1: 1001 and 33 give 1001 to 1033.
    for (uint32_t serial = first; serial < first + count; ++serial) link_.AddSeal(serial);
  }

  sim::SealLinkSimulator link_;
  std::unique_ptr<sim::ScopedPortMap> map_;
  QProgressBar bar_;
  TActionParams record_;
};

TEST_F(FindSealsTest, ThreeSilentRoundsEndASearchOfAnEmptyPort) {
  // With nothing on the line, three requests go out and none is answered. Each is a broadcast to
  // receiver 0: a 138-byte payload beginning with 'I' whose bytes 6 to 9 are all 0xFF. The bar's
  // range ends at 4.
  EXPECT_TRUE(RunAction(FindSealsThread, record_));
  EXPECT_EQ(Found(), std::vector<uint32_t>(32, 0));
  const auto requests = link_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.receiver, 0u);
    ASSERT_EQ(r.payload.size(), 138u);
    EXPECT_EQ(r.payload[0], 'I');
    EXPECT_EQ(std::vector<uint8_t>(r.payload.begin() + 6, r.payload.begin() + 10), std::vector<uint8_t>(4, 0xFF));
  }
  EXPECT_EQ(bar_.maximum(), 4);
}

TEST_F(FindSealsTest, ACrcErrorWhileListeningStartsTheRoundsAgain) {
  // One seal, silent to the first request and answering the second with a wrong CRC; the corrupt
  // answer is not counted as a find, so FoundSeals[0] stays 0.
  int asked = 0;
  // Silent at the first request, a corrupt answer to the second, silent after.
  link_.AddSeal(9, [&](const sim::SealRequest& r) -> std::optional<std::vector<uint8_t>> {
    if (++asked != 2) return std::nullopt;
    return r.payload;
  });
  link_.InjectFault({sim::LinkFault::WrongCrc});
  EXPECT_TRUE(RunAction(FindSealsThread, record_));
  EXPECT_EQ(link_.Requests().size(), 4u);  // three more rounds after the reset, not two
  EXPECT_EQ(record_.FoundSeals[0], 0u);
}

// A device that keeps sending what looks like frames but never makes one (each a size or
// CRC error, which sets the rounds back to three) holds a search no longer than a cancel.
TEST_F(FindSealsTest, ACancelEndsTheListeningToALineThatNeverStops) {
  // Port 8 is its own pseudo-terminal with no seal behind it; the device thread writes a short
  // frame and a frame with a bad CRC every 2 ms for up to 10 s.
  sim::PseudoTerminal line;
  sim::ScopedPortMap map({{8, line.Path()}});
  record_.Port = std::make_shared<TSerialPort>(8, PortTimeout);
  std::atomic<bool> sending{true};
  std::thread device([&] {
    const std::vector<uint8_t> frames = {
        FrameStart, 1, 2, 3, FrameEnd,                                                 // too short for a frame
        FrameStart, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 12, 0, 0xAB, 0xCD, FrameEnd,  // from 1, a wrong CRC
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sending && std::chrono::steady_clock::now() < until) {
      line.Write(frames);
      std::this_thread::sleep_for(2ms);
    }
  });
  // The single shot fires on the window thread while RunAction runs, as RunWatched's timer does,
  // and the search must end in under 2 s.
  QTimer::singleShot(300ms, [] { ActionCanceled = true; });
  const auto start = std::chrono::steady_clock::now();
  RunAction(FindSealsThread, record_);
  const auto took = std::chrono::steady_clock::now() - start;
  // sending is cleared before the join so the device thread stops at its next pass rather than at
  // its 10 s limit.
  sending = false;
  device.join();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(Found(), std::vector<uint32_t>(32, 0));
  EXPECT_FALSE(ActionBusy);
}

TEST_F(FindSealsTest, TheThirtySecondAnswerEndsTheSearchAtOnce) {
  // 33 seals answer the first broadcast; with all 32 slots filled the search ends after that one
  // request, and 1033 is not kept.
  AddAnsweringSeals(1001, 33);
  EXPECT_TRUE(RunAction(FindSealsThread, record_));
  EXPECT_EQ(link_.Requests().size(), 1u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(record_.FoundSeals[i], 1001 + i);
}

TEST_F(FindSealsTest, ASenderOfZeroIsNoSealAndEveryRequestListsTheSealsFound) {
  seal_test::RecordingMainWindow window;
  // Every echoed request looks answered by sender 0, which is not stored; seal 5150 answers as
  // well and fills slot 0.
  link_.AddSeal(0);  // echoes every request with sender 0
  sim::SimulatedSeal seal(5150, 3);
  seal.Attach(link_);
  EXPECT_TRUE(RunAction(FindSealsThread, record_));
  EXPECT_EQ(record_.FoundSeals[0], 5150u);
  EXPECT_EQ(record_.FoundSeals[1], 0u);
  const auto requests = link_.Requests();
  ASSERT_EQ(requests.size(), 3u);  // the answer in the first round set the rounds back to three
  // Bytes 10 and 11 of the second request, low byte first, hold 5150, the seal found so far.
  EXPECT_EQ(requests[1].payload[10] | requests[1].payload[11] << 8, 5150);
  // The main window gets WM_SEALFOUND with 0 and 5150; the wait of up to 2000 ms lets the message
  // be delivered.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window.Messages().empty(); }, 2000));
  EXPECT_EQ(window.Messages(),
            (std::vector<seal_test::RecordingMainWindow::Message>{{WM_SEALFOUND, 0, 5150}}));
}

TEST_F(FindSealsTest, APortThatDoesNotOpenFindsNothing) {
  AddAnsweringSeals(1, 1);
  // Port 99 is not mapped: no request is sent, nothing is found and RunAction returns false.
  record_.Port = std::make_shared<TSerialPort>(99, PortTimeout);
  EXPECT_FALSE(RunAction(FindSealsThread, record_));
  EXPECT_EQ(Found(), std::vector<uint32_t>(32, 0));
  EXPECT_TRUE(link_.Requests().empty());
}

// The first answer comes whole; the line goes down in place of the second, so the next round
// cannot be sent. The port failed: nothing of its search counts, not even the seal that answered.
TEST_F(FindSealsTest, ASendThatFailsGivesItsCodeAndFindsNothing) {
  // Two answering seals; the empty fault lets the first exchange through and the second closes the
  // connection.
  AddAnsweringSeals(1, 2);
  link_.InjectFault({});
  link_.InjectFault({sim::LinkFault::CloseConnection});
  EXPECT_FALSE(RunAction(FindSealsThread, record_));
  EXPECT_EQ(record_.Result, SealError::TransmitError);
  EXPECT_EQ(Found(), std::vector<uint32_t>(32, 0));
  EXPECT_EQ(link_.Requests().size(), 1u);
}

TEST_F(FindSealsTest, LoggingOffThreeSealsGoesOnAfterTheSecondFails) {
  // Three seals, 601 to 603, each challenged and logged on through its own params; the shared port
  // and the list of TSeal go into one record for LogoffAllThread.
  std::vector<std::unique_ptr<sim::SimulatedSeal>> seals;
  TActionParams all;
  all.Port = record_.Port;
  // This fixture does not set up the key database, so this test serves and clears it itself before
  // the challenges.
  seal_test::TestWorld::Get().ServeKeyDatabase(true);
  seal_test::FreshDatabase();
  for (uint32_t serial : {601u, 602u, 603u}) {
    seals.push_back(std::make_unique<sim::SimulatedSeal>(serial, 3));
    seals.back()->Attach(link_);
    seal_test::StoreInDatabase(seals.back()->Keyset());
    TActionParams p;
    p.Port = record_.Port;
    p.Seal = std::make_shared<TSeal>(serial);
    ASSERT_TRUE(RunAction(ChallengeThread, p));
    ASSERT_TRUE(RunAction(LogonThread, p));
    all.Seals.push_back(p.Seal);
  }
  // Seal 602 refuses one logoff command; the other two are still logged off, Result is
  // LogoffAllFailed, and RunActionOnAll still returns true.
  seals[1]->InjectFault('O', sim::SealFaultSpec(sim::SealFault::Refuse, 1));
  std::vector<TActionParams*> list{&all};
  EXPECT_TRUE(RunActionOnAll(LogoffAllThread, list));
  EXPECT_EQ(all.Result, SealError::LogoffAllFailed);
  EXPECT_FALSE(seals[0]->LoggedOn());
  EXPECT_TRUE(seals[1]->LoggedOn());
  EXPECT_FALSE(seals[2]->LoggedOn());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests returns before the test world and the QApplication are made, so
  // --gtest_list_tests needs no service and no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  seal_test::TestWorld world;
  // The platform is set before QApplication reads it; the world's service is ended after every
  // test has run.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int result = RUN_ALL_TESTS();
  world.EndService();
  return result;
}
