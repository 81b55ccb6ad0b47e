// Back and Forward in the shipped reader, worked from outside as an operator works them: by
// the tool bar and by the mouse's own back and forward buttons over the page. While an
// operation runs they leave its page where it is; once it has ended, each page the history
// shows again is that of the seal or group it was opened for.
#include <QGuiApplication>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include "shipped_reader.h"
#include "x_input.h"

namespace {

namespace fs = std::filesystem;

class ReaderPageHistory : public ShippedReader {
 protected:
  void SetUp() override {
    ShippedReader::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page_.WaitFor("document.body.dataset.ready === 'start'", 60000)) << page_.Error().toStdString();
  }

  // The tool bar's Back and Forward, where the window draws them.
  void ToolbarBack() { ASSERT_TRUE(x_input::ClickAt(window_.x() + 206, window_.y() + 35)); }
  void ToolbarForward() { ASSERT_TRUE(x_input::ClickAt(window_.x() + 234, window_.y() + 35)); }
  // The mouse's back and forward buttons over the page.
  void MouseBack() { ASSERT_TRUE(x_input::ClickAt(window_.x() + 420, window_.y() + 300, 8)); }
  void MouseForward() { ASSERT_TRUE(x_input::ClickAt(window_.x() + 420, window_.y() + 300, 9)); }

  // Waits for the page of that kind ("seal", "group") and title to be ready.
  bool Shows(const std::string& ready, const std::string& title) {
    return page_.WaitFor(QString::fromStdString("document.readyState === 'complete' && document.body.dataset.ready === '" + ready +
                                                "' && document.getElementById('title').innerText === '" + title + "'"),
                         30000);
  }
  std::string Shown() {
    return page_.Evaluate("document.body.dataset.ready + ' ' + (document.getElementById('title') || {}).innerText")
        .toString()
        .toStdString();
  }
};

TEST_F(ReaderPageHistory, BackAndForwardLeaveTheRunningOperationsPageWhereItIs) {
  ASSERT_NO_FATAL_FAILURE(OpenFromView("ZARN S/N 1001"));
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1001")) << Shown();
  using Said = std::pair<std::string, std::string>;
  ASSERT_EQ(Operate("challengeButton"), Said("done", "Protocol initialized."));

  // A slow link: each log page takes a second.
  ASSERT_NO_FATAL_FAILURE(Tell("com-seals", "fault 1001 P delay 1000 0"));
  ASSERT_TRUE(page_.Click("#readoutButton"));
  ASSERT_TRUE(page_.WaitFor("document.body.classList.contains('working')", 10000));
  ToolbarBack();
  QTest::qWait(1500);
  EXPECT_EQ(Shown(), "seal ZARN S/N 1001");
  MouseBack();
  QTest::qWait(1500);
  EXPECT_EQ(Shown(), "seal ZARN S/N 1001");
  EXPECT_TRUE(page_.Evaluate("document.body.classList.contains('working')").toBool());
  Screenshot("page_history_back_refused");

  // The read-out's own page shows its end.
  ASSERT_TRUE(page_.WaitFor("!document.body.classList.contains('working')", OperationTime)) << Shown();
  EXPECT_EQ(Text("message"), "Event logs read out into the seal data file.");
  ASSERT_NO_FATAL_FAILURE(Tell("com-seals", "clear 1001"));

  // Once it has ended, Back and Forward go where they went.
  ToolbarBack();
  ASSERT_TRUE(page_.WaitFor("document.body.dataset.ready === 'start'", 30000)) << Shown();
  ToolbarForward();
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1001")) << Shown();
  EXPECT_EQ(page_.Evaluate("[...document.querySelectorAll('button[data-operation]')].filter(b => b.disabled).length"),
            0);
}

TEST_F(ReaderPageHistory, APageShownAgainIsOfTheSealOrGroupItWasOpenedFor) {
  // "All Seals", then North, from the Group view.
  ASSERT_TRUE(x_input::ClickAt(window_.x() + 60, window_.bottom() - 70));  // the window takes the keys
  ASSERT_NO_FATAL_FAILURE(ShowView("g"));
  // The click leaves no entry chosen; Home alone would choose none when the first is current already.
  ASSERT_TRUE(x_input::ClickAt(window_.x() + 60, window_.bottom() - 70));
  ASSERT_TRUE(x_input::Keys({"End", "Home", "Return"}));
  ASSERT_TRUE(Shows("group", "All Seals")) << Shown();
  ASSERT_NO_FATAL_FAILURE(OpenFromView("North"));
  ASSERT_TRUE(Shows("group", "North")) << Shown();
  // Seals 1001 and 1002, from the Setup view.
  ASSERT_NO_FATAL_FAILURE(ShowView("s"));
  ASSERT_NO_FATAL_FAILURE(OpenFromView("ZARN S/N 1001"));
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1001")) << Shown();
  QTest::qWait(1000);  // the tree's type-ahead forgets the name typed last
  ASSERT_NO_FATAL_FAILURE(OpenFromView("ZARN S/N 1002"));
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1002")) << Shown();

  ToolbarBack();
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1001")) << Shown();
  MouseBack();
  ASSERT_TRUE(Shows("group", "North")) << Shown();
  ToolbarBack();
  ASSERT_TRUE(Shows("group", "All Seals")) << Shown();
  EXPECT_EQ(page_.Evaluate("document.querySelectorAll('#seals tbody tr').length").toInt(), 4);
  ToolbarForward();
  ASSERT_TRUE(Shows("group", "North")) << Shown();
  MouseForward();
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1001")) << Shown();
  ToolbarForward();
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1002")) << Shown();

  // The seal page shown again works on its own seal.
  ToolbarBack();
  ASSERT_TRUE(Shows("seal", "ZARN S/N 1001")) << Shown();
  using Said = std::pair<std::string, std::string>;
  EXPECT_EQ(Operate("challengeButton"), Said("done", "Protocol initialized."));
  EXPECT_EQ(Join(Steps(Requests(script_->World(), 1001))), "G");
  EXPECT_EQ(Join(Steps(Requests(script_->World(), 1002))), "");
}

// Whatever document outside the program's pages comes, one the Start page's own script asks for
// or one the browser is given, no script of it reaches the seals; the Start page shown again by
// the history does.
TEST_F(ReaderPageHistory, OnlyTheProgramsOwnPagesReachTheSeals) {
  const QString start = "document.readyState === 'complete' && document.body.dataset.ready === 'start'";
  const QString works = "(async () => (await new ActiveXObject('Pindral.WebPindral')).Info)()";
  const std::function<bool()> ways[] = {
      [&] { return page_.Evaluate("location.href = 'about:blank'; true").toBool(); },
      [&] { return page_.Navigate("data:text/html,<p>outside</p>"); }};
  for (const auto& leave : ways) {
    SCOPED_TRACE(&leave - ways);
    ASSERT_TRUE(leave()) << page_.Error().toStdString();
    ASSERT_TRUE(page_.WaitFor("location.protocol !== 'file:' && document.readyState === 'complete'", 30000))
        << page_.Error().toStdString();
    EXPECT_EQ(page_.Evaluate("[typeof ActiveXObject, typeof qt].join()").toString().toStdString(), "undefined,undefined");
    ASSERT_TRUE(page_.Evaluate("history.back(); true").toBool());
    ASSERT_TRUE(page_.WaitFor(start, 30000)) << page_.Error().toStdString();
    EXPECT_EQ(page_.Evaluate(works).toString().toStdString(), "WebPindral for the ZARN Reader") << page_.Error().toStdString();
  }
}

// A page that keeps opening windows without an address, each trying the bridge of whatever
// page comes next, reaches no seal through the Start page shown after it, whether it was shown
// by the program or by the history; a local file outside the program's pages is not shown at
// all. And a folder below the pages' folder is shown once, as it is.
TEST_F(ReaderPageHistory, NoWindowAPageOpensOutlivesItAndEveryAddressSettles) {
  const QString start = "document.readyState === 'complete' && document.body.dataset.ready === 'start'";
  const QString opens =
      "<!DOCTYPE html><body><p>opener</p><script>(function open() { const w = window.open('');"
      "if (w) try { w.eval(\"(function poll() { try { if (opener.ActiveXObject) return (async () => opener.stolen = "
      "await (await (await new opener.ActiveXObject('Pindral.WebPindral')).Session).Operator1)(); } catch (e) {} "
      "setTimeout(poll); })();\"); } catch (e) {} setTimeout(open); })();</script>";
  const QString file = QString::fromStdString(script_->World()) + "/opener.html";
  std::ofstream(file.toStdString()) << opens.toStdString();
  ASSERT_TRUE(page_.Evaluate("window.mark = 'start'; true").toBool());
  EXPECT_FALSE(page_.Navigate(QUrl::fromLocalFile(file).toString()));
  EXPECT_EQ(page_.Evaluate("window.mark").toString().toStdString(), "start");

  const QString shown = "document.readyState === 'complete' && document.body.innerText === 'opener'";
  ASSERT_TRUE(page_.Navigate("data:text/html," + QString::fromUtf8(QUrl::toPercentEncoding(opens))))
      << page_.Error().toStdString();
  ASSERT_TRUE(page_.WaitFor(shown, 30000)) << page_.Error().toStdString();
  ASSERT_TRUE(page_.Evaluate("history.back(); true").toBool());
  ASSERT_TRUE(page_.WaitFor(start, 30000)) << page_.Error().toStdString();
  ASSERT_TRUE(page_.Evaluate("history.forward(); true").toBool());
  ASSERT_TRUE(page_.WaitFor(shown, 30000)) << page_.Error().toStdString();
  ASSERT_TRUE(page_.Evaluate("history.back(); true").toBool());
  ASSERT_TRUE(page_.WaitFor(start, 30000)) << page_.Error().toStdString();
  // Nothing to wait for when it holds: the windows' timers had many turns meanwhile.
  EXPECT_FALSE(page_.WaitFor("window.stolen !== undefined", 2000)) << page_.Evaluate("String(window.stolen)").toString().toStdString();

  const std::string folder = "sub-" + std::to_string(::getpid());
  const fs::path pages =
      fs::path(page_.Evaluate("decodeURIComponent(location.pathname)").toString().toStdString()).parent_path();
  const fs::path sub = pages / folder;
  ASSERT_TRUE(fs::create_directory(sub));
  std::ofstream(sub / "inner.htm") << "<p>inner</p>";
  ASSERT_TRUE(page_.Evaluate(QString::fromStdString("location.href = '" + folder + "'; true")).toBool());
  const QString listing = QString::fromStdString("location.pathname.endsWith('/" + folder + "/') && document.readyState === 'complete'");
  EXPECT_TRUE(page_.WaitFor(listing, 30000)) << page_.Evaluate("location.href").toString().toStdString();
  EXPECT_TRUE(page_.WaitFor(listing + " && document.querySelectorAll('a').length > 0", 10000));
  QTest::qWait(1000);  // the listing painted
  Screenshot("page_history_folder_listing");
  fs::remove_all(sub);
  ASSERT_TRUE(page_.Evaluate("history.back(); true").toBool());
  ASSERT_TRUE(page_.WaitFor(start, 30000)) << page_.Error().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Drawn on the X display the test is given, as the reader is.
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
