// The main window driven as an operator drives it: menus, dialogs, seal operations
// through RunAction against a simulated seal, closing with its questions.
#include "main_form.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QKeyEvent>
#include <QDir>
#include <QFileInfo>
#include <QPrintPreviewWidget>
#include <QPrinterInfo>
#include <QToolButton>
#include <QTest>
#include <QWebEngineHistory>
#include <QRegularExpression>
#include <QTimer>
#include <QWebEngineView>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "actions.h"
#include "add.h"
#include "file_dialog.h"
#include "group.h"
#include "held_reply.h"
#include <QMenuBar>
#include <QMessageBox>
#include "dbus_marshal.h"
#include "message_box.h"
#include "registry.h"
#include "registry_store.h"
#include "seal_link_sim.h"
#include "seal_test_env.h"
#include "user.h"
#include "window_test_main.h"
#include "window_wait.h"
#include "zarn.h"
#include "zarn_module.h"

namespace fs = std::filesystem;

// Texts in failure messages as text.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Serial number of the simulated seal the fixture makes and stores in the key database; tests add
// it under COM7 and look for its entries as "ZARN S/N 777".
constexpr uint32_t Serial = 777;
// Handed to SetPortTimeout by Start, before the window is shown, so every window the tests make
// uses the same port time-out.
constexpr uint32_t PortTimeout = 500;

// Runs the XPath inside WithDom and returns the number of matching nodes. For example,
// "/zarn/seal/key/page" counts the event pages a read-out has filed.
size_t Count(TZarnDocument& document, const char* xpath) {
  return document.WithDom([&](const pugi::xml_document& d) { return d.select_nodes(xpath).size(); });
}

// Runs steps once the modal dialog is up; gives up after a while so a failing test ends.
void WhenModal(QWidget* dialog, std::function<void()> steps) {
  // The timer has no parent, so nothing but its own deleteLater ends it. It polls every 5 ms from
  // the running event loop, which is the dialog's own loop once the dialog has been shown modally.
  auto* timer = new QTimer;
  auto started = std::chrono::steady_clock::now();
  QObject::connect(timer, &QTimer::timeout, [=] {
    // Acting only when this dialog is the active modal widget means its exec loop is running. Key
    // clicks sent earlier would reach a widget that is not yet taking input.
    if (QApplication::activeModalWidget() == dialog) {
      // The timer is stopped before the steps run. Steps that click OK or open nested loops
      // therefore cannot re-enter this lambda. The deletion itself waits until control returns to
      // an event loop.
      timer->deleteLater();
      timer->stop();
      steps();
    } else if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) {
      // After five seconds without the dialog the timer ends itself and the steps never run. The
      // test's own checks then fail instead of the test waiting until its time runs out.
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(5);
}

// Lets the window work until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& condition, int ms = 5000) { return QTest::qWaitFor(condition, ms); }

// Searches only the node's direct children and compares their column-0 text. It returns the first
// match as a TTreeNode, or nullptr when no child has that text.
TTreeNode* ChildNamed(TTreeNode* node, const QString& text) {
  for (int i = 0; i < node->childCount(); ++i)
    if (node->child(i)->text(0) == text) return node->Child(i);
  return nullptr;
}

// Each test gets a fresh temporary folder, empty reader settings, a simulated seal on a simulated
// link served as port 7, and a key database holding that seal's keys. The window itself is made
// only by Start or by the test.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards the array holds the path of the folder
    // it created. A null result means no folder was made, and the assertion ends SetUp there.
    char pattern[] = "/tmp/zarn-main-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The world's registry holds the crypto service's class; the reader's settings start empty.
    platform::Registry registry;
    // Without this, setup, groups, operators and placement stored by an earlier test's window
    // would be read by this test's window.
    registry.DeleteKey(std::string("\\") + SettingsKeyPath);
    // The seal is attached to the link before the link's pty is served through the port map below.
    seal_.Attach(link_);
    // Maps port number 7 to the pty that the link serves. The window lists this port under its
    // root node as COM7, which Com7() looks up.
    map_ = std::make_unique<sim::ScopedPortMap>(std::vector<sim::ScopedPortMap::Entry>{{7, link_.ServePty()}});
    // The keyset is stored after FreshDatabase, so the database holds exactly this seal's keys.
    // Tests that need a second seal store its keys themselves.
    seal_test::TestWorld::Get().ServeKeyDatabase(true);
    seal_test::FreshDatabase();
    seal_test::StoreInDatabase(seal_.Keyset());
  }
  // form_ is destroyed first, while the temporary folder that may hold its pages and saved files
  // still exists. The folder is removed afterwards.
  void TearDown() override {
    form_.reset();
    fs::remove_all(dir_);
  }
  // The key is opened with create set to true, because SetUp deleted it. ShowDialog false keeps
  // the operator dialog from opening when the next window is made, so tests call this before
  // Start.
  void NoOperatorDialog() {
    platform::Registry registry;
    ASSERT_TRUE(registry.OpenKey(std::string("\\") + SettingsKeyPath, true));
    ASSERT_TRUE(registry.WriteBool("ShowDialog", false));
  }
  // An empty html argument leaves the window's default pages in place. The empty first argument
  // means no file is opened. processEvents lets the show and the first layout take effect before
  // the test acts.
  void Start(const QString& html = {}) {
    form_ = std::make_unique<TMainForm>(QString(), html);
    form_->Trees().SetPortTimeout(PortTimeout);
    form_->show();
    QApplication::processEvents();
  }
  TTreeNode* Com7() { return ChildNamed(form_->Trees().RootNode(), "COM7"); }
  // A folder of pages whose titles name them; the seal page only when asked for.
  QString TestPages(bool withSealPage = true) {
    // The pages go into a subfolder of the test folder, which TearDown removes. Each file is named
    // ZarnReader<Name>.htm.
    const QString html = QString::fromStdString(dir_ + "/html");
    QDir().mkpath(html);
    for (const char* name : {"Start", "Seal", "Group", "Database"}) {
      // Leaving out ZarnReaderSeal.htm gives a folder where a click on a seal has no page to open.
      if (!withSealPage && std::string(name) == "Seal") continue;
      QFile page(html + "/ZarnReader" + name + ".htm");
      EXPECT_TRUE(page.open(QIODevice::WriteOnly));
      // The title lets Shows recognise the page. The 3000-pixel paragraph makes the page longer
      // than one printed sheet, which the print preview tests count on.
      page.write(QString("<html><head><title>%1</title></head><body><h1>%1</h1>"
                         "<p style='height:3000px'>A page of the reader.</p></body></html>")
                     .arg(name)
                     .toUtf8());
    }
    // Returns the folder that Start hands to the window as its html location.
    return html;
  }
  // The titles of the pages in the browser's history, the current one last.
  QStringList PagesVisited() {
    QStringList titles;
    QWebEngineHistory* history = form_->Browser->history();
    for (int i = 0; i <= history->currentItemIndex(); ++i) titles << history->itemAt(i).title();
    return titles;
  }
  bool Shows(const QString& title) {
    // Waits up to 15 s. loading_ changes only after WatchLoading has connected its signals;
    // without that it stays false and only the title counts.
    return WaitFor([&] { return form_->Browser->title() == title && !loading_; }, 15000);
  }
  // Must follow Start, because Browser belongs to the window that Start makes. Both connections
  // live as long as the browser.
  void WatchLoading() {
    QObject::connect(form_->Browser, &QWebEngineView::loadStarted, [this] { loading_ = true; });
    QObject::connect(form_->Browser, &QWebEngineView::loadFinished, [this] { loading_ = false; });
  }
  void Click(QTreeWidget* tree, QTreeWidgetItem* item) {
    // Scrolling first keeps visualItemRect inside the viewport, so the click lands on the item and
    // not beside the visible area.
    tree->scrollToItem(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
  }
  void Click(QListWidget* list, QListWidgetItem* item) {
    // No scrolling is done here; the lists in these tests hold a single entry, which is always in
    // view.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
  }
  IDispatch* SessionSeal() {
    // get_Seal hands out a reference, which is released at once because the tree holds its own.
    // The raw pointer is returned only to be compared.
    IDispatch* seal = nullptr;
    form_->Session().get_Seal(&seal);
    if (seal) seal->Release();  // the tree keeps it
    return seal;
  }
  // Adds a seal through Setup > Add Seal... with COM7 selected.
  TTreeNode* AddSealThroughTheMenu(uint32_t number) {
    // COM7 has to be the current item, because Add Seal is enabled only on a port (see the menu
    // test). trigger() returns only after the modal dialog has closed.
    form_->SetupTreeView->setCurrentItem(Com7());
    // The number is captured by value because the steps run later, from the dialog's loop. Return
    // in the number field accepts the dialog.
    WhenModal(form_->AddSealForm, [&, number] {
      QTest::keyClicks(form_->AddSealForm->SealNumberEdit, QString::number(number));
      QTest::keyClick(form_->AddSealForm->SealNumberEdit, Qt::Key_Return);
    });
    form_->AddSealMenuItem->trigger();
    // Returns nullptr when the dialog added no seal with that number.
    return form_->Trees().FindSealNode(number);
  }
  TActionParams ParamsOf(TTreeNode* seal) {
    // The seal node's parent is its port node, so Port comes from the node above the seal.
    TActionParams p;
    p.Seal = seal->seal->NativeSeal();
    p.Port = seal->ParentNode()->port;
    return p;
  }
  // The entries of the Database tab's list.
  QStringList Listed() {
    // Reads each entry's text in list order. With one seal listed, the result is {"ZARN S/N 777"}.
    QStringList texts;
    for (int i = 0; i < form_->DatabaseListView->count(); ++i) texts << form_->DatabaseListView->item(i)->text();
    return texts;
  }
  // Until the Database tab lists just this seal: the window hears of it by a posted message.
  ::testing::AssertionResult ListsOnly(uint32_t serial) {
    // window_wait::Reads keeps reading the list until it equals the expected one, or reports the
    // last reading once its wait is over.
    return window_wait::Reads([&] { return Listed(); }, QStringList{QString("ZARN S/N %1").arg(serial)});
  }
  // The seal's status read into the document, which is then saved as the file. The list
  // shows the seal first, so that nothing of this document reaches the window later.
  void SaveStatusOf(TActionParams& p, const QString& file) {
    // Challenge comes before Status, the same order every test here uses before any other
    // operation.
    ASSERT_TRUE(RunAction(ChallengeThread, p));
    ASSERT_TRUE(RunAction(StatusThread, p));
    // An ASSERT in this void helper returns only from the helper. Callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_TRUE(ListsOnly(SealSerialNumber(*p.Seal)));
    ASSERT_TRUE(form_->SaveDatabaseAs(file));
  }

  // Members are built in declaration order, so link_ exists before seal_ and outlives it. map_ and
  // form_ stay null until SetUp and Start fill them.
  std::string dir_;
  sim::SealLinkSimulator link_;
  // Made with Serial; SetUp attaches it to link_ and stores its keyset.
  sim::SimulatedSeal seal_{Serial, 3};
  std::unique_ptr<sim::ScopedPortMap> map_;
  std::unique_ptr<TMainForm> form_;
  // Set only through the signals that WatchLoading connects.
  bool loading_ = false;
};

// Counts the Enter keys that reach a widget, that is, that a view let through.
class EnterSpy : public QObject {
 public:
  // The filter stays on the widget for the spy's lifetime. Each spy is a local in its test and is
  // destroyed at the end of that test.
  explicit EnterSpy(QWidget* widget) { widget->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Counts only Qt::Key_Return presses that get past the views to the tab sheet. Returning false
    // lets every event go on as if there were no filter.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return) ++count;
    return false;
  }
};

TEST_F(MainFormTest, FirstStartShowsTheDefaultsAndAsksForTheOperators) {
  // No NoOperatorDialog here: the settings are empty, so the operator dialog opens once the window
  // is shown.
  form_ = std::make_unique<TMainForm>();
  bool asked = false;
  // The watcher is set before show(), because the operator dialog may come up during show and run
  // its own loop.
  WhenModal(form_->UserForm, [&] {
    asked = true;
    // "js" is typed in lower case; the stored operator is expected as "JS".
    QTest::keyClicks(form_->UserForm->InitialsEdit1, "js");
    QTest::mouseClick(form_->UserForm->OkayButton, Qt::LeftButton);
  });
  form_->show();
  // Both conditions are needed: the steps have run, and the dialog has gone after its OK.
  ASSERT_TRUE(WaitFor([&] { return asked && !form_->UserForm->isVisible(); }));
  // With no stored placement, the window takes a 640 by 460 frame at the origin.
  EXPECT_EQ(form_->frameGeometry(), QRect(0, 0, 640, 460));
  EXPECT_EQ(form_->windowTitle(), "ZARN");
  EXPECT_EQ(form_->Trees().RootNode()->text(0), "This Computer");
  ASSERT_NE(Com7(), nullptr);
  EXPECT_EQ(form_->GroupTreeView->topLevelItemCount(), 1);
  EXPECT_EQ(form_->GroupTreeView->topLevelItem(0)->text(0), "All Seals");
  EXPECT_EQ(form_->Options().operator1, "JS");
  EXPECT_EQ(form_->FileNamePanel->text(), " Untitled");
  EXPECT_TRUE(form_->ProgressBar->isHidden());
  // The session, with a reference added for the receiver.
  auto* session = reinterpret_cast<IZarnReaderSession*>(SendMessage(form_->Handle(), WM_GETSESSION, 0, 0));
  ASSERT_EQ(session, static_cast<IZarnReaderSession*>(&form_->Session()));
  // Release returns the count that remains. A value of 1 means only the window's own reference is
  // left.
  EXPECT_EQ(session->Release(), 1u);  // the window keeps its own
}

TEST_F(MainFormTest, MenusFollowTheTabAndTheSelection) {
  NoOperatorDialog();
  Start();
  // The menu titles in order, with their & mnemonic markers.
  const QStringList menus{"&File", "&View", "&Setup", "&Group", "&Options"};
  QStringList shown;
  for (QAction* a : form_->menuBar()->actions()) shown << a->text();
  EXPECT_EQ(shown, menus);
  // The object name and the tooltip text are compared exactly as the form spells them.
  EXPECT_EQ(form_->RemoveToolbarbutton->objectName(), "RemoveToolbarbutton");
  EXPECT_EQ(form_->ForewardToolbarButton->toolTip(), "Navigate foreward");

  TTreeNode* seal = AddSealThroughTheMenu(12);
  ASSERT_NE(seal, nullptr);
  // One row per selected node: which of the four items are enabled while it is current.
  struct Case {
    QTreeWidgetItem* node;
    bool addSeal, find, removeSeals, removeInterface;
  };
  // Root: Find and Remove on. COM7: Add Seal, Find and Remove on. Seal: only Remove on. Remove
  // Interface is off in all three rows.
  for (const Case& c : {Case{form_->Trees().RootNode(), false, true, true, false}, Case{Com7(), true, true, true, false},
                        Case{seal, false, false, true, false}}) {
    form_->SetupTreeView->setCurrentItem(c.node);
    // The node's text goes into the failure message, so a failing row names its node.
    EXPECT_EQ(form_->AddSealMenuItem->isEnabled(), c.addSeal) << c.node->text(0).toStdString();
    EXPECT_EQ(form_->FindToolbarButton->isEnabled(), c.find);
    EXPECT_EQ(form_->RemoveToolbarbutton->isEnabled(), c.removeSeals);
    EXPECT_EQ(form_->RemoveInterfaceMenuItem->isEnabled(), c.removeInterface);
  }
  // On the Group tab the Setup menu and the setup buttons are off and the Group menu is on. Remove
  // Group stays off because the only group, "All Seals", is the one selected.
  form_->ViewGroupMenuItem->trigger();
  EXPECT_FALSE(form_->SetupMenu->isEnabled());
  EXPECT_FALSE(form_->FindToolbarButton->isEnabled());
  EXPECT_FALSE(form_->RemoveToolbarbutton->isEnabled());
  EXPECT_TRUE(form_->GroupMenu->isEnabled());
  EXPECT_FALSE(form_->RemoveGroupMenuItem->isEnabled());  // "All Seals"
  // Returning to the Setup tab enables the buttons again for the seal, which the tree still has
  // selected.
  form_->ViewSetupMenuItem->trigger();
  EXPECT_TRUE(form_->RemoveToolbarbutton->isEnabled());  // the seal is still selected
  EXPECT_FALSE(form_->GroupMenu->isEnabled());
}

TEST_F(MainFormTest, OperationsThroughTheWindowFileTheirResultsAndCloseAsksThePartsQuestions) {
  NoOperatorDialog();
  Start();
  // Adding the seal with Serial links the node to the simulated seal, so operations on it reach
  // seal_.
  TTreeNode* node = AddSealThroughTheMenu(Serial);
  ASSERT_NE(node, nullptr);
  TActionParams p = ParamsOf(node);
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  // The operator ID is set before logon.
  p.Operator1ID = 289;
  // On failure, the operation's result is printed with the message.
  ASSERT_TRUE(RunAction(LogonThread, p)) << p.Result;
  // The seal's node and its entry under All Seals.
  EXPECT_TRUE(window_wait::Reads(
      [&] { return std::vector<int>{node->StateIndex(), form_->Trees().AllSealsNode()->Child(0)->StateIndex()}; },
      std::vector<int>{LoggedOnStateImage, LoggedOnStateImage}));
  ASSERT_TRUE(RunAction(StatusThread, p));
  // Written and read through the same params with PadText pointing at two different strings. Equal
  // strings show that the pad round-trips.
  std::string pad = "gate 3";
  p.PadText = &pad;
  ASSERT_TRUE(RunAction(WritePadThread, p));
  std::string read;
  p.PadText = &read;
  ASSERT_TRUE(RunAction(ReadPadThread, p));
  EXPECT_EQ(read, pad);
  ASSERT_TRUE(RunAction(SynchronizeThread, p));
  // 72 events with times 1001 to 1072. The check below counts six seal-event pages for them, which
  // is 12 events per page.
  for (uint32_t t = 1; t <= 12 * 6; ++t) seal_.AddSealEvent(1000 + t);
  p.SealEventsToRead = 72;
  int largest = 0;
  QTimer watch;
  // Samples the progress bar every millisecond while it is visible and keeps the largest value
  // seen.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (form_->ProgressBar->isVisible()) largest = std::max(largest, form_->ProgressBar->value());
  });
  watch.start(1);
  // A delay fault on the seal's 'P' command slows each page, so the one-millisecond watch catches
  // the bar between pages.
  seal_.InjectFault('P', sim::SealFaultSpec(sim::SealFault::Delay, 20, 0));
  ASSERT_TRUE(RunAction(ReadoutThread, p));
  watch.stop();
  seal_.ClearFaults();
  // A largest value above 4 shows that the bar moved during the read-out and did not only appear
  // at the end.
  EXPECT_GT(largest, 4);
  EXPECT_TRUE(form_->ProgressBar->isHidden());
  // Each operation files its result: six seal-event pages and one system-event page from the
  // read-out, one status and one pad.
  EXPECT_EQ(Count(form_->Document(), "/zarn/seal/key/page"), 7u);  // six seal-event pages and one system-event page
  EXPECT_EQ(Count(form_->Document(), "/zarn/seal/key/status"), 1u);
  EXPECT_EQ(Count(form_->Document(), "/zarn/seal/key/pad"), 1u);
  EXPECT_TRUE(WaitFor([&] { return form_->ModifiedPanel->text() == "Modified"; }));

  // Closing: the log-off question, Cancel keeps the window; No goes on to the save
  // question, whose Cancel keeps it too; then No and No close it.
  platform::MessageBoxRecorder boxes;
  // Answers are queued in the order the boxes come. The first close shows only the log-off
  // question, and Cancel keeps the window.
  boxes.Answer(platform::IDCANCEL);
  EXPECT_FALSE(form_->close());
  EXPECT_TRUE(form_->FileMenu->isEnabled());
  EXPECT_TRUE(form_->ToolBar->isEnabled());
  // The second close takes No at the log-off question, then Cancel at the save question.
  boxes.Answer(platform::IDNO);
  boxes.Answer(platform::IDCANCEL);
  EXPECT_FALSE(form_->close());
  // The third close answers both questions with No and the window closes. That makes five boxes in
  // all, with the save question third.
  boxes.Answer(platform::IDNO);
  boxes.Answer(platform::IDNO);
  EXPECT_TRUE(form_->close());
  auto shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0].text, "You are logged on to a seal. Do you want to log off now?");
  // Only the button-type bits are compared, so icon flags in the same value make no difference.
  EXPECT_EQ(shown[0].flags & platform::MB_TYPEMASK, platform::MB_YESNOCANCEL);
  EXPECT_EQ(shown[2].text, "The contents of the database has changed.\rDo you want to save the changes?");
  // The File menu is off once the window has closed.
  EXPECT_FALSE(form_->FileMenu->isEnabled());
}

TEST_F(MainFormTest, YesLogsOffEverySealBeforeClosing) {
  NoOperatorDialog();
  Start();
  TTreeNode* node = AddSealThroughTheMenu(Serial);
  TActionParams p = ParamsOf(node);
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  ASSERT_TRUE(RunAction(LogonThread, p));
  platform::MessageBoxRecorder boxes;
  boxes.Answer(platform::IDYES);
  // Yes at the log-off question logs the seal off. Only one box is shown, so no save question
  // follows here.
  EXPECT_TRUE(form_->close());
  EXPECT_FALSE(seal_.LoggedOn());
  EXPECT_EQ(boxes.Boxes().size(), 1u);
}

TEST_F(MainFormTest, AFailedLogOffOffersARetryAndNoCloses) {
  // A second seal on the same link with its own keys in the database, so both seals can log on.
  sim::SimulatedSeal second(778, 3);
  second.Attach(link_);
  seal_test::StoreInDatabase(second.Keyset());
  NoOperatorDialog();
  Start();
  for (uint32_t serial : {Serial, 778u}) {
    TActionParams p = ParamsOf(AddSealThroughTheMenu(serial));
    ASSERT_TRUE(RunAction(ChallengeThread, p));
    ASSERT_TRUE(RunAction(LogonThread, p));
  }
  // The refuse fault on the log-off command 'O' applies only to the second seal, so only that
  // seal's log-off fails.
  second.InjectFault('O', sim::SealFaultSpec(sim::SealFault::Refuse, 1, 0));
  platform::MessageBoxRecorder boxes;
  // The first close shows the plural question, since two seals are logged on. Yes logs off the
  // first seal; the second fails, Retry fails again, and Cancel keeps the window open.
  boxes.Answer(platform::IDYES);     // log off now
  boxes.Answer(platform::IDYES);     // retry: fails again
  boxes.Answer(platform::IDCANCEL);  // keeps the window
  EXPECT_FALSE(form_->close());
  EXPECT_TRUE(form_->FileMenu->isEnabled());
  EXPECT_TRUE(form_->ToolBar->isEnabled());
  EXPECT_FALSE(seal_.LoggedOn());
  EXPECT_TRUE(second.LoggedOn());
  // Now only the second seal is logged on, so the question is in the singular. Yes fails once
  // more, and No at the retry closes the window without the log-off.
  boxes.Answer(platform::IDYES);
  boxes.Answer(platform::IDNO);  // closes without the log-off
  EXPECT_TRUE(form_->close());
  std::vector<std::string> texts;
  for (const auto& box : boxes.Boxes()) texts.push_back(box.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"You are logged on to seals. Do you want to log off now?",
                                             "Log off failed. Retry?", "Log off failed. Retry?",
                                             "You are logged on to a seal. Do you want to log off now?",
                                             "Log off failed. Retry?"}));
}

TEST_F(MainFormTest, ACloseDuringAnOperationWaitsForItsEnd) {
  NoOperatorDialog();
  Start();
  TTreeNode* node = AddSealThroughTheMenu(Serial);
  TActionParams p = ParamsOf(node);
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  platform::MessageBoxRecorder boxes;  // the refused open says why
  bool visibleAfterClose = false, openRefused = false;
  // The steps run from the window's loop once the link holds the LogInfo request. close() and
  // OpenDatabase therefore both act while an operation is under way.
  WhileReplyHeld(form_.get(), link_, [&] {
    form_->close();
    visibleAfterClose = form_->isVisible();
    // The open is expected to be refused during the operation. The recorder answers the box that
    // explains the refusal.
    openRefused = !form_->OpenDatabase(QString::fromStdString(dir_ + "/none.zrd"));
  });
  // RunAction returns after the held reply has been released and the operation has ended.
  EXPECT_TRUE(RunAction(LogInfoThread, p));
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_TRUE(openRefused);
  // The window is still visible right after the operation. The WaitFor below then shows that the
  // close asked for during the operation takes effect on its own.
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(WaitFor([&] { return !form_->isVisible(); }));
}

TEST_F(MainFormTest, TheCancelButtonEndsAReadOutAndKeepsThePagesRead) {
  NoOperatorDialog();
  Start();
  TActionParams p = ParamsOf(AddSealThroughTheMenu(Serial));
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  // 96 events make eight pages at 12 events per page. The 100 ms delay per 'P' command leaves time
  // to press Cancel partway through.
  for (uint32_t t = 1; t <= 12 * 8; ++t) seal_.AddSealEvent(1000 + t);
  seal_.InjectFault('P', sim::SealFaultSpec(sim::SealFault::Delay, 100, 0));
  p.SealEventsToRead = 96;
  QTimer press;
  // Counts every 'P' command the seal has received so far (the bool adds 0 or 1). When the third
  // one has arrived, it presses Cancel once.
  QObject::connect(&press, &QTimer::timeout, [&] {
    size_t pages = 0;
    for (const auto& c : seal_.Commands()) pages += c.command == 'P';
    if (pages == 3) {
      press.stop();
      form_->CancelToolbarButton->trigger();
    }
  });
  press.start(2);
  EXPECT_TRUE(RunAction(ReadoutThread, p));
  // A cancelled read-out still succeeds with result 0.
  EXPECT_EQ(p.Result, 0);
  // The third page was on its way when Cancel came: it is kept too.
  EXPECT_EQ(Count(form_->Document(), "/zarn/seal/key/page"), 3u);
  EXPECT_TRUE(form_->ProgressBar->isHidden());
}

TEST_F(MainFormTest, ASecondCloseWhileTheFirstAsksIsRefused) {
  NoOperatorDialog();
  Start();
  TActionParams p = ParamsOf(AddSealThroughTheMenu(Serial));
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  // The status makes the document changed, so close() reaches the save question.
  ASSERT_TRUE(RunAction(StatusThread, p));  // the document has changed
  int boxes = 0;
  // The handler answers every box. During the first box it triggers Exit, which has to do nothing
  // while the first close is still asking. SetMessageBoxHandler returns the handler it replaced,
  // which is put back afterwards.
  auto previous = platform::SetMessageBoxHandler([&](const platform::MessageBoxRequest&) {
    if (++boxes == 1) form_->ExitMenuItem->trigger();  // asks nothing and closes nothing
    return platform::IDCANCEL;
  });
  EXPECT_FALSE(form_->close());
  platform::SetMessageBoxHandler(previous);
  // A single box shows that the Exit triggered inside the box asked no question of its own.
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(form_->FileMenu->isEnabled());
}

// The program's real boxes are installed; one that no test answers fails the test at once,
// named, instead of waiting for a click until the test's time is up.
TEST_F(MainFormTest, ABoxNoTestAnswersFailsTheTestAtOnceNamingIt) {
  NoOperatorDialog();
  Start();
  // Passes only if OpenDatabase produces exactly one non-fatal failure containing this text. The
  // failure comes from the box for the missing file, which no test answers.
  EXPECT_NONFATAL_FAILURE(form_->OpenDatabase(QString::fromStdString(dir_ + "/none.zrd")),
                          "a message box no test answers: [Error] No such file or directory (Line: 0 Pos.: 0)");
}

TEST_F(MainFormTest, TheCommandLineFileIsOpenedOrLeavesAnUntitledDocument) {
  NoOperatorDialog();
  Start();
  TActionParams p = ParamsOf(AddSealThroughTheMenu(Serial));
  const QString file = QString::fromStdString(dir_ + "/seals.zrd");
  // Saves a file that holds one seal's status, to open it when the next window is made.
  ASSERT_NO_FATAL_FAILURE(SaveStatusOf(p, file));
  form_.reset();

  // The window is made with the file as its command-line file and is not shown. The panel shows
  // the path after a leading space.
  form_ = std::make_unique<TMainForm>(file);
  EXPECT_EQ(form_->FileNamePanel->text(), " " + file);
  EXPECT_TRUE(ListsOnly(Serial));
  form_.reset();

  // The recorder answers the box for the missing file. The window then carries on untitled, with
  // an empty file name.
  platform::MessageBoxRecorder boxes;
  form_ = std::make_unique<TMainForm>(QString::fromStdString(dir_ + "/no-such-file.zrd"));
  EXPECT_EQ(form_->FileNamePanel->text(), " Untitled");
  EXPECT_TRUE(form_->FileName().isEmpty());
}

TEST_F(MainFormTest, ExportAndImportSetupThroughTheFileMenu) {
  NoOperatorDialog();
  Start();
  AddSealThroughTheMenu(51);
  const QString file = QString::fromStdString(dir_ + "/setup.zrn");
  std::vector<TFileDialogRequest> asked;
  // The handler records each request and returns the same file both times: Export writes it and
  // Import reads it back.
  auto previous = SetFileDialogHandler([&](const TFileDialogRequest& request) -> std::optional<QString> {
    asked.push_back(request);
    return file;
  });
  form_->ExportSetupMenuItem->trigger();
  form_->SetupTreeView->setCurrentItem(form_->Trees().FindSealNode(51));
  // The recorder answers the question that Remove Seal asks before removing the seal.
  platform::MessageBoxRecorder boxes;
  form_->RemoveSealMenuItem->trigger();
  EXPECT_EQ(form_->Trees().FindSealNode(51), nullptr);
  form_->ImportSetupMenuItem->trigger();
  SetFileDialogHandler(previous);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Export Setup");
  EXPECT_EQ(asked[0].defaultExtension, "zrn");
  EXPECT_EQ(asked[1].title, "Import Setup");
  // Import puts seal 51 back under COM7, where it was when the setup was exported.
  ASSERT_NE(form_->Trees().FindSealNode(51), nullptr);
  EXPECT_EQ(form_->Trees().FindSealNode(51)->ParentNode(), Com7());
  // A null pixmap means the glyph panel shows no busy glyph once the import is done.
  EXPECT_TRUE(form_->GlyphPanel->pixmap().isNull());  // the busy glyph is gone again
}

TEST_F(MainFormTest, SaveAsSuggestsTheOperatorsAndTheTime) {
  NoOperatorDialog();
  Start();
  struct Case {
    QString operator1, operator2, suggestion;
  };
  // The operators are joined with '-' and followed by digit groups of eight and six, with any
  // empty operator left out. For example, JS and AB give "JS-AB-" followed by the eight and six
  // digits.
  for (const Case& c : {Case{"JS", "AB", "^JS-AB-\\d{8}-\\d{6}$"}, Case{"", "AB", "^AB-\\d{8}-\\d{6}$"},
                        Case{"", "", "^\\d{8}-\\d{6}$"}}) {
    form_->Options().operator1 = c.operator1;
    form_->Options().operator2 = c.operator2;
    TFileDialogRequest asked;
    auto previous = SetFileDialogHandler([&](const TFileDialogRequest& request) -> std::optional<QString> {
      asked = request;
      // nullopt plays a cancelled dialog, so nothing is saved and the document stays untitled.
      return std::nullopt;
    });
    // An untitled document turns Save into Save As, which is why the dialog's title is "Save As".
    form_->SaveToolbarButton->trigger();  // untitled: Save As, cancelled
    SetFileDialogHandler(previous);
    EXPECT_EQ(asked.title, "Save As");
    EXPECT_EQ(asked.defaultExtension, "zrd");
    EXPECT_TRUE(QRegularExpression(c.suggestion).match(asked.fileName).hasMatch()) << asked.fileName.toStdString();
    EXPECT_EQ(form_->FileNamePanel->text(), " Untitled");
  }
}

TEST_F(MainFormTest, SetupAndGroupsSurviveARestart) {
  NoOperatorDialog();
  Start();
  AddSealThroughTheMenu(31);
  form_->ViewGroupMenuItem->trigger();
  // The group dialog makes "North", moves every seal not yet in it across with Add, then accepts.
  WhenModal(form_->GroupForm, [&] {
    QTest::keyClicks(form_->GroupForm->NameEdit, "North");
    form_->GroupForm->ListViewNotSelected->selectAll();
    QTest::mouseClick(form_->GroupForm->AddButton, Qt::LeftButton);
    QTest::mouseClick(form_->GroupForm->OkayButton, Qt::LeftButton);
  });
  form_->CreateGroupMenuItem->trigger();
  // The position is set before the window is destroyed. The check after Start shows it was kept.
  form_->move(40, 30);
  // Destroying the window stores its setup, groups and placement. The next Start reads them back.
  form_.reset();

  Start();
  ASSERT_NE(form_->Trees().FindSealNode(31), nullptr);
  EXPECT_EQ(form_->Trees().FindSealNode(31)->ParentNode(), Com7());
  ASSERT_EQ(form_->GroupTreeView->topLevelItemCount(), 2);
  // "All Seals" stays first and "North" follows it with its one seal.
  EXPECT_EQ(form_->GroupTreeView->topLevelItem(1)->text(0), "North");
  EXPECT_EQ(form_->GroupTreeView->topLevelItem(1)->childCount(), 1);
  EXPECT_EQ(form_->frameGeometry().topLeft(), QPoint(40, 30));
}

// A client in another program: its own connection to the session bus, a session made
// through zarn's class factory, and the session's Find of a port, on a thread of its own.
class OutsideFind {
 public:
  // thread_ is declared last, so answer_ and answered_ are already constructed when the thread
  // starts running Call.
  explicit OutsideFind(const QString& port) : thread_([this, port] { Call(port); }) {}
  // Joining waits for Call, which can take up to both 60-second call time-outs.
  ~OutsideFind() { thread_.join(); }
  bool Answered() const { return answered_; }
  // Find's HRESULT, or the failure of the call.
  QString Answer() const { return answer_; }

 private:
  // Uses a named connection of its own, separate from the window's. The braces end the
  // QDBusConnection before disconnectFromBus releases the name.
  void Call(const QString& port) {
    const QString name = "outside-client";
    {
      QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
      // Asks the session class's factory for an instance with IDispatch's interface ID. A good
      // reply has three arguments, the second being the new session's object path.
      auto create = QDBusMessage::createMethodCall(ZarnBusName, platform::dbus::FactoryPath(CLASS_ZarnReaderSession),
                                                   platform::dbus::FactoryInterface, "CreateInstance");
      create << QString::fromStdString(IID_IDispatch.ToString());
      // Blocks this thread only. The window's thread has to serve the call, which it does from
      // whatever loop is running at the time.
      const QDBusMessage made = bus.call(create, QDBus::Block, 60000);
      if (made.type() != QDBusMessage::ReplyMessage || made.arguments().size() != 3) {
        answer_ = "CreateInstance: " + made.errorMessage();
      } else {
        // No interface is named, so the Find on the session's path is sent without one.
        auto find = QDBusMessage::createMethodCall(made.service(), made.arguments()[1].value<QDBusObjectPath>().path(),
                                                   {}, "Find");
        find << port;
        const QDBusMessage found = bus.call(find, QDBus::Block, 60000);
        // The first reply argument is printed as a decimal number, so success reads "0". A failed
        // call gives its error text with the method's name.
        answer_ = found.type() == QDBusMessage::ReplyMessage && !found.arguments().isEmpty()
                      ? QString::number(found.arguments()[0].toInt())
                      : "Find: " + found.errorMessage();
      }
    }
    QDBusConnection::disconnectFromBus(name);
    // An atomic store after answer_ is written: a thread that reads answered_ as true also sees
    // the answer.
    answered_ = true;
  }

  QString answer_;  // written before answered_
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

// The window served on the bus as zarn serves it, and two seals on COM7: the one the link
// has and one it has not, which an outside Find therefore removes.
class OutsideFindTest : public MainFormTest {
 protected:
  // No simulated seal has this serial, so the outside Find cannot reach it and removes its node.
  static constexpr uint32_t Absent = 4242;
  void SetUp() override {
    MainFormTest::SetUp();
    NoOperatorDialog();
    Start();
    // Serves the window on the bus, so the outside client's CreateInstance and Find reach it.
    ASSERT_EQ(module_.StartServer(form_.get()), S_OK);
    ASSERT_NE(AddSealThroughTheMenu(Serial), nullptr);
    ASSERT_NE(AddSealThroughTheMenu(Absent), nullptr);
  }
  // The server stops before the base class destroys the window it serves.
  void TearDown() override {
    module_.StopServer();
    MainFormTest::TearDown();
  }
  // Once modal() gives the open box or dialog, an outside Find of COM7 is served inside its
  // loop; once it is answered, close() answers the box or dialog.
  void FindWhileOpen(std::function<QWidget*()> modal, std::function<void(QWidget*)> close) {
    // Parented to the window and polling every 10 ms. If modal() never gives a widget, the timer
    // lasts until the window is destroyed.
    auto* look = new QTimer(form_.get());
    QObject::connect(look, &QTimer::timeout, [this, look, modal, close] {
      QWidget* open = modal();
      if (!open) return;
      // Starts one Find per test run while find_ is empty. The Find runs on its own thread; the
      // window serves it from inside the open box's or dialog's loop.
      if (!find_) find_ = std::make_unique<OutsideFind>("COM7");
      // close() runs only after the Find has been answered, so the box or dialog is still open
      // when the seal is removed.
      if (!find_->Answered()) return;
      look->deleteLater();
      look->stop();
      close(open);
    });
    look->start(10);
  }
  std::string FindAnswer() { return find_ ? find_->Answer().toStdString() : "no Find was made"; }

  TZarnModule module_;
  std::unique_ptr<OutsideFind> find_;
};

// Remove Seal asks first; a Find from outside, served while the box is open, removes the
// seal the box asks about. Yes then has nothing left to remove.
TEST_F(OutsideFindTest, RemoveSealOfASealThatAFindRemovedWhileTheBoxAsked) {
  // The absent seal is selected, so Remove Seal asks about the very seal the Find is going to
  // remove.
  form_->SetupTreeView->setCurrentItem(form_->Trees().FindSealNode(Absent));
  QString asked;
  // An empty handler leaves the program's real QMessageBox in place. The returned handler is put
  // back once the trigger returns.
  const platform::MessageBoxHandler unanswered = platform::SetMessageBoxHandler({});  // the program's own box
  FindWhileOpen([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); },
                [&](QWidget* open) {
                  auto* box = static_cast<QMessageBox*>(open);
                  asked = box->text();
                  // Yes is clicked after the Find has already taken the seal away, so the removal
                  // that follows has nothing left to remove.
                  box->button(QMessageBox::Yes)->click();
                });
  form_->RemoveSealMenuItem->trigger();
  platform::SetMessageBoxHandler(unanswered);
  EXPECT_EQ(asked, "Remove ZARN S/N 4242?");
  EXPECT_EQ(FindAnswer(), "0");
  EXPECT_EQ(form_->Trees().FindSealNode(Absent), nullptr);
  ASSERT_NE(form_->Trees().FindSealNode(Serial), nullptr);
  // Only the reachable seal remains, both under COM7 and under All Seals.
  EXPECT_EQ(TSetupTrees::CountSealNodes(Com7()), 1);
  EXPECT_EQ(form_->Trees().AllSealsNode()->childCount(), 1);
}

// Create Group and Properties: a seal picked in the dialog that a Find from outside removes
// while the dialog is open is left out of the group; the others are in it, and the setup is
// saved with them on closing.
TEST_F(OutsideFindTest, TheGroupDialogLeavesOutASealThatAFindRemovedWhileItWasOpen) {
  auto pickAll = [&] {
    // Selects every seal not in the group, including the one the Find is about to remove, and
    // moves them all across.
    form_->GroupForm->ListViewNotSelected->selectAll();
    QTest::mouseClick(form_->GroupForm->AddButton, Qt::LeftButton);
  };
  auto groupDialog = [&]() -> QWidget* {
    return QApplication::activeModalWidget() == form_->GroupForm ? form_->GroupForm : nullptr;
  };
  auto ok = [&](QWidget*) { QTest::mouseClick(form_->GroupForm->OkayButton, Qt::LeftButton); };
  form_->ViewGroupMenuItem->trigger();
  WhenModal(form_->GroupForm, [&] {
    QTest::keyClicks(form_->GroupForm->NameEdit, "North");
    pickAll();
    // FindWhileOpen is started from within the dialog's steps, so it starts looking only once the
    // dialog is up.
    FindWhileOpen(groupDialog, ok);
  });
  form_->CreateGroupMenuItem->trigger();
  EXPECT_EQ(FindAnswer(), "0");
  ASSERT_EQ(form_->GroupTreeView->topLevelItemCount(), 2);
  auto* north = static_cast<TTreeNode*>(form_->GroupTreeView->topLevelItem(1));
  ASSERT_EQ(north->childCount(), 1);
  // Only 777 is left in the group; the seal removed while the dialog was open was not added.
  EXPECT_EQ(north->Child(0)->text(0), "ZARN S/N 777");
  EXPECT_EQ(north->Child(0)->sealNode, form_->Trees().FindSealNode(Serial));

  // Properties: the same with a seal added since, and the group emptied first.
  ASSERT_NE(AddSealThroughTheMenu(Absent), nullptr);
  // Emptying find_ lets the next FindWhileOpen start a new outside Find.
  find_.reset();
  form_->GroupTreeView->setCurrentItem(north);
  WhenModal(form_->GroupForm, [&] {
    // The group's seal is moved out and then every seal is picked again, so the re-added seal is
    // among those picked.
    form_->GroupForm->ListViewSelected->selectAll();
    QTest::mouseClick(form_->GroupForm->RemoveButton, Qt::LeftButton);
    pickAll();
    FindWhileOpen(groupDialog, ok);
  });
  form_->GroupPropertiesMenuItem->trigger();
  EXPECT_EQ(FindAnswer(), "0");
  ASSERT_EQ(north->childCount(), 1);
  EXPECT_EQ(north->Child(0)->sealNode, form_->Trees().FindSealNode(Serial));

  // Closing stores the setup. The registry then shows what was saved.
  EXPECT_TRUE(form_->close());
  platform::Registry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(std::string("\\") + SettingsKeyPath + "\\Groups\\North"));
  // The group's key holds Seal1 with the reachable seal's serial and no Seal2, so the removed seal
  // was not saved with the group.
  EXPECT_EQ(registry.ReadInteger("Seal1"), int32_t(Serial));
  EXPECT_FALSE(registry.ValueExists("Seal2"));
}

TEST_F(MainFormTest, ScreenshotOfTheMainWindow) {
  NoOperatorDialog();
  Start();
  AddSealThroughTheMenu(Serial);
  // A network interface next to COM7, so the screenshot shows both kinds of port.
  form_->Trees().AddInterface("10.0.0.17");
  form_->SetupTreeView->expandAll();
  // Waits for the default start page, then gives it half a second for its first paint before the
  // grab.
  EXPECT_TRUE(WaitFor([&] { return form_->Browser->title() == "ZARN Reader"; }, 15000));
  QTest::qWait(500);  // the page's first paint
  EXPECT_TRUE(form_->grab().save(BUILD_DIR "/main_window.png"));
}

TEST_F(MainFormTest, ClicksAndEnterOpenThePagesOfSealsGroupsAndTheDatabase) {
  NoOperatorDialog();
  Start(TestPages());
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  TTreeNode* seal = AddSealThroughTheMenu(Serial);
  TActionParams p = ParamsOf(seal);
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  // The status is filed into the document, which adds the seal to the Database list that is
  // clicked later.
  ASSERT_TRUE(RunAction(StatusThread, p));  // the seal is now in the Database list
  ASSERT_TRUE(ListsOnly(Serial));

  Click(form_->SetupTreeView, seal);
  ASSERT_TRUE(Shows("Seal"));
  // The click makes the tree node's own seal object the session's seal.
  EXPECT_EQ(SessionSeal(), static_cast<IDispatch*>(seal->seal.Get()));

  form_->ViewGroupMenuItem->trigger();
  TTreeNode* allSeals = form_->Trees().AllSealsNode();
  Click(form_->GroupTreeView, allSeals);
  ASSERT_TRUE(Shows("Group"));
  IDispatch* group = nullptr;
  // get_Group hands out a reference, which is released after the comparison.
  form_->Session().get_Group(&group);
  EXPECT_EQ(group, static_cast<IDispatch*>(allSeals->group.Get()));
  if (group) group->Release();
  allSeals->setExpanded(true);
  // The entry under All Seals leads to its seal's node, so it shows the Seal page.
  Click(form_->GroupTreeView, allSeals->Child(0));  // the entry stands for the seal
  ASSERT_TRUE(Shows("Seal"));

  form_->ViewDatabaseMenuItem->trigger();
  Click(form_->DatabaseListView, form_->DatabaseListView->item(0));
  ASSERT_TRUE(Shows("Database"));
  int32_t serial = 0;
  // Clicking the list entry sets the session's serial number to that seal's serial.
  form_->Session().get_SerialNumber(&serial);
  EXPECT_EQ(serial, int32_t(Serial));

  // A press on one node and the release on another is no click.
  form_->ViewGroupMenuItem->trigger();
  // The press and release land on different nodes, so neither node is clicked. The history check
  // at the end shows no page was added for them.
  QTest::mousePress(form_->GroupTreeView->viewport(), Qt::LeftButton, {},
                    form_->GroupTreeView->visualItemRect(allSeals).center());
  QTest::mouseRelease(form_->GroupTreeView->viewport(), Qt::LeftButton, {},
                      form_->GroupTreeView->visualItemRect(allSeals->Child(0)).center());

  // Enter: the selection's page, nothing on the root, a port or no selection; the key
  // never goes further.
  EnterSpy setupSpy(form_->SetupTabSheet), groupSpy(form_->GroupTabSheet), listSpy(form_->DatabaseTabSheet);
  form_->ViewSetupMenuItem->trigger();
  // Return on the root and on COM7 opens nothing.
  for (QTreeWidgetItem* node : {static_cast<QTreeWidgetItem*>(form_->Trees().RootNode()),
                                static_cast<QTreeWidgetItem*>(Com7())}) {
    form_->SetupTreeView->setCurrentItem(node);
    QTest::keyClick(form_->SetupTreeView, Qt::Key_Return);
  }
  form_->ViewGroupMenuItem->trigger();
  // With no selection, Return opens nothing in the group tree or in the list.
  form_->GroupTreeView->clearSelection();
  QTest::keyClick(form_->GroupTreeView, Qt::Key_Return);
  form_->ViewDatabaseMenuItem->trigger();
  form_->DatabaseListView->clearSelection();
  QTest::keyClick(form_->DatabaseListView, Qt::Key_Return);
  form_->ViewGroupMenuItem->trigger();
  form_->GroupTreeView->setCurrentItem(allSeals);
  QTest::keyClick(form_->GroupTreeView, Qt::Key_Return);
  ASSERT_TRUE(Shows("Group"));
  form_->ViewSetupMenuItem->trigger();
  form_->SetupTreeView->setCurrentItem(seal);
  QTest::keyClick(form_->SetupTreeView, Qt::Key_Return);
  ASSERT_TRUE(Shows("Seal"));
  form_->ViewDatabaseMenuItem->trigger();
  form_->DatabaseListView->setCurrentRow(0);
  QTest::keyClick(form_->DatabaseListView, Qt::Key_Return);
  ASSERT_TRUE(Shows("Database"));
  // No Return got past any view, whether it opened a page or not.
  EXPECT_EQ(setupSpy.count + groupSpy.count + listSpy.count, 0);
  // Start, then Seal, Group and Seal by clicks, then Database by a click, then Group, Seal and
  // Database by Return. The press-release pair and the Returns that opened nothing added no
  // entries.
  EXPECT_EQ(PagesVisited(), QStringList({"Start", "Seal", "Group", "Seal", "Database", "Group", "Seal", "Database"}));
  // HtmlPagePath resolves the page name to the file in the folder given to Start.
  EXPECT_TRUE(QFileInfo(form_->HtmlPagePath("ZarnReaderSeal.htm")).isFile());
}

TEST_F(MainFormTest, WhileAnOperationRunsASealClickShowsNothingButAGroupStillShows) {
  NoOperatorDialog();
  Start(TestPages());
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  TTreeNode* seal = AddSealThroughTheMenu(Serial);
  TActionParams p = ParamsOf(seal);
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  // The session's seal before the operation, to show that the held click on the seal does not
  // change it.
  IDispatch* before = SessionSeal();
  // Both clicks happen while LogInfo is under way: the seal click shows nothing, and the group
  // click still opens Group.
  WhileReplyHeld(form_.get(), link_, [&] {
    Click(form_->SetupTreeView, seal);
    form_->ViewGroupMenuItem->trigger();
    Click(form_->GroupTreeView, form_->Trees().AllSealsNode());
  });
  ASSERT_TRUE(RunAction(LogInfoThread, p));
  ASSERT_TRUE(Shows("Group"));
  EXPECT_EQ(SessionSeal(), before);
  // The history holds only Start and Group, so the seal click added no entry.
  EXPECT_EQ(PagesVisited(), QStringList({"Start", "Group"}));
  form_->ViewSetupMenuItem->trigger();
  // After the operation a click on the same seal opens its page again.
  Click(form_->SetupTreeView, seal);  // the operation has ended
  ASSERT_TRUE(Shows("Seal"));
}

TEST_F(MainFormTest, WithoutTheSealPageAClickChangesOnlyTheSessionsSeal) {
  NoOperatorDialog();
  Start(TestPages(false));
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  TTreeNode* seal = AddSealThroughTheMenu(Serial);
  Click(form_->SetupTreeView, seal);
  // Without a Seal page the click still changes the session's seal, but the history gets no entry
  // for it.
  EXPECT_EQ(SessionSeal(), static_cast<IDispatch*>(seal->seal.Get()));
  form_->ViewGroupMenuItem->trigger();
  Click(form_->GroupTreeView, form_->Trees().AllSealsNode());
  ASSERT_TRUE(Shows("Group"));
  EXPECT_EQ(PagesVisited(), QStringList({"Start", "Group"}));
}

TEST_F(MainFormTest, BackForwardRefreshAndTheStartPage) {
  NoOperatorDialog();
  Start(TestPages());
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  TTreeNode* seal = AddSealThroughTheMenu(Serial);
  Click(form_->SetupTreeView, seal);
  ASSERT_TRUE(Shows("Seal"));
  form_->BackToolbarButton->trigger();
  ASSERT_TRUE(Shows("Start"));
  // Back at the first entry and Forward at the last one do nothing. The history check at the end
  // shows no extra entries.
  form_->BackToolbarButton->trigger();  // nothing to go back to
  form_->ForewardToolbarButton->trigger();
  ASSERT_TRUE(Shows("Seal"));
  form_->ForewardToolbarButton->trigger();

  int loads = 0;
  // Counts loads from here on only, so earlier navigation is left out.
  QObject::connect(form_->Browser, &QWebEngineView::loadStarted, [&] { ++loads; });
  TActionParams p = ParamsOf(seal);
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  // Refresh is pressed while LogInfo's reply is held. After the operation and a 200 ms wait no
  // load has started, so the refresh was dropped, not deferred.
  WhileReplyHeld(form_.get(), link_, [&] { form_->RefreshToolbarButton->trigger(); });
  ASSERT_TRUE(RunAction(LogInfoThread, p));
  QTest::qWait(200);
  EXPECT_EQ(loads, 0);
  // Once no operation is running, Refresh reloads once.
  form_->RefreshToolbarButton->trigger();
  EXPECT_TRUE(WaitFor([&] { return loads == 1 && !loading_; }));
  // The start page is opened as a new entry after Seal, which gives Start, Seal, Start.
  form_->ViewStartPageMenuItem->trigger();
  ASSERT_TRUE(Shows("Start"));
  EXPECT_EQ(PagesVisited(), QStringList({"Start", "Seal", "Start"}));
}

// A page the history can no longer return to (dropped by a page opened after Back) lets go
// of its seal; the pages it can return to still tell the session theirs.
TEST_F(MainFormTest, OnlyPagesTheHistoryCanReturnToKeepTheirSeals) {
  NoOperatorDialog();
  Start(TestPages());
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  ASSERT_TRUE(AddSealThroughTheMenu(Serial));
  ASSERT_TRUE(AddSealThroughTheMenu(Serial + 1));
  IDispatch* const first = form_->Trees().FindSealNode(Serial)->seal.Get();
  IDispatch* const second = form_->Trees().FindSealNode(Serial + 1)->seal.Get();
  // AddRef and then Release returns the count as it stands, leaving the count unchanged.
  const auto references = [](IDispatch* object) {
    object->AddRef();
    return object->Release();
  };
  // The count each seal has from the trees alone, before any page refers to it. Both seals are
  // expected to start equal.
  const auto heldByTheTrees = references(first);
  ASSERT_EQ(references(second), heldByTheTrees);
  int loaded = 0;
  QObject::connect(form_->Browser, &QWebEngineView::loadFinished, [&] { ++loaded; });
  // Goes through the history, or opens the seal's page as a new entry of it by a click on
  // its entry in the group tree (a click on the current node of the setup tree opens
  // nothing); then the page has loaded.
  const auto go = [&](const std::function<void()>& step) {
    // Compares loadFinished counts, so a step that loads no page makes the wait fail after 15 s.
    const int before = loaded;
    step();
    return WaitFor([&] { return loaded > before && !loading_; }, 15000);
  };
  const auto back = [&] { return go([&] { form_->BackToolbarButton->trigger(); }); };
  const auto forward = [&] { return go([&] { form_->ForewardToolbarButton->trigger(); }); };
  form_->ViewGroupMenuItem->trigger();
  TTreeNode* const allSeals = form_->Trees().AllSealsNode();
  allSeals->setExpanded(true);
  // Clicks the All Seals entry whose node holds this seal. The click opens the Seal page as a new
  // history entry.
  const auto open = [&](IDispatch* seal) {
    return go([&] {
      for (int i = 0; i < allSeals->childCount(); ++i)
        if (allSeals->Child(i)->sealNode->seal.Get() == seal) Click(form_->GroupTreeView, allSeals->Child(i));
    });
  };
  ASSERT_TRUE(open(first));
  ASSERT_TRUE(back());
  // Opening the second seal after Back drops the first seal's entry ahead of it, so the first seal
  // falls back to the trees' count.
  ASSERT_TRUE(open(second));
  EXPECT_EQ(references(first), heldByTheTrees);
  ASSERT_TRUE(open(first));
  ASSERT_TRUE(back());
  // Back to the second seal's entry sets it as the session's seal again, and Forward then sets the
  // first.
  EXPECT_EQ(SessionSeal(), second);
  ASSERT_TRUE(forward());
  EXPECT_EQ(SessionSeal(), first);
  EXPECT_EQ(PagesVisited(), QStringList({"Start", "Seal", "Seal"}));
  // History Start, Seal(second), Seal(first) with the first current. The first seal is held by the
  // session and by its page, the second only by its page.
  EXPECT_EQ(references(first), heldByTheTrees + 2);  // the session's and its page's
  EXPECT_EQ(references(second), heldByTheTrees + 1);  // its page's
}

TEST_F(MainFormTest, EnterInAPageReachesThePage) {
  NoOperatorDialog();
  const QString html = TestPages();
  QFile start(html + "/ZarnReaderStart.htm");
  ASSERT_TRUE(start.open(QIODevice::WriteOnly));
  // The Start page is rewritten after TestPages: a focused input whose Enter handler puts its
  // value into the title.
  start.write("<html><head><title>Start</title></head><body><input id='name' autofocus "
              "onkeydown=\"if (event.key == 'Enter') document.title = 'Entered ' + this.value\"></body></html>");
  start.close();
  Start(html);
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  form_->Browser->setFocus();
  // Keys go to the browser's focus proxy, the widget that passes them into the page.
  QWidget* page = form_->Browser->focusProxy();
  QTest::keyClicks(page, "JS");
  QTest::keyClick(page, Qt::Key_Return);
  // The title changes only if the Return reached the page's input.
  EXPECT_TRUE(Shows("Entered JS"));
}

TEST_F(MainFormTest, TheViewMenuChecksTheTextSizeAlsoAfterTheBrowsersOwnZoom) {
  NoOperatorDialog();
  Start(TestPages());
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  QAction* const items[] = {form_->SmallestTextSizeMenuItem, form_->SmallerTextSizeMenuItem,
                            form_->MediumTextSizeMenuItem, form_->LargerTextSizeMenuItem,
                            form_->LargestTextSizeMenuItem};
  // Opens the View menu as a person does and answers which size is checked.
  auto checked = [&]() -> int {
    QMenuBar* bar = form_->menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(form_->ViewMenu->menuAction()).center());
    EXPECT_TRUE(WaitFor([&] { return form_->ViewMenu->isVisible(); }));
    int level = -1, count = 0;
    for (int i = 0; i < 5; ++i)
      if (items[i]->isChecked()) level = i, ++count;
    form_->ViewMenu->close();
    return count > 1 ? -2 : level;
  };
  EXPECT_EQ(checked(), 2);
  struct Step {
    QAction* item;  // or a notch of Ctrl and the wheel: +1 up, -1 down
    int notch;
    qreal zoom;
    int level;
    Qt::Key key = Qt::Key_unknown;  // or Ctrl and this key
  };
  // The menu items fix zooms 0.8, 0.9, 1.0, 1.1 and 1.25 (levels 0 to 4). The wheel moves in steps
  // of 0.1, and at 1.2 or 0.7 no item is checked. Ctrl with +, =, - or 0 follows the browser's own
  // steps: 1.1, 1.25, 1.5, and back to 1.0.
  for (const Step& step : {Step{form_->LargestTextSizeMenuItem, 0, 1.25, 4}, Step{form_->SmallestTextSizeMenuItem, 0, 0.8, 0},
                           Step{nullptr, +1, 0.9, 1}, Step{nullptr, +1, 1.0, 2}, Step{nullptr, +1, 1.1, 3},
                           Step{nullptr, +1, 1.2, -1}, Step{form_->LargerTextSizeMenuItem, 0, 1.1, 3},
                           Step{nullptr, -1, 1.0, 2}, Step{nullptr, -1, 0.9, 1}, Step{nullptr, -1, 0.8, 0},
                           Step{nullptr, -1, 0.7, -1}, Step{form_->MediumTextSizeMenuItem, 0, 1.0, 2},
                           Step{nullptr, 0, 1.1, 3, Qt::Key_Plus}, Step{nullptr, 0, 1.25, 4, Qt::Key_Equal},
                           Step{nullptr, 0, 1.5, -1, Qt::Key_Plus}, Step{nullptr, 0, 1.25, 4, Qt::Key_Minus},
                           Step{nullptr, 0, 1.0, 2, Qt::Key_0}, Step{nullptr, 0, 0.9, 1, Qt::Key_Minus},
                           Step{nullptr, 0, 0.8, 0, Qt::Key_Minus}, Step{nullptr, 0, 0.75, -1, Qt::Key_Minus},
                           Step{nullptr, 0, 1.0, 2, Qt::Key_0}}) {
    if (step.item) {
      step.item->trigger();
    } else if (step.key != Qt::Key_unknown) {
      // The window is activated and the browser focused so the Ctrl key click reaches the
      // browser's focus proxy.
      form_->activateWindow();
      form_->Browser->setFocus();
      QTest::keyClick(form_->Browser->focusProxy(), step.key, Qt::ControlModifier);
    } else {
      QWidget* page = form_->Browser->focusProxy();
      const QPointF at(50, 50);
      // One notch is 120 units of angle delta, upwards for +1 and downwards for -1. It is sent
      // with Ctrl straight to the page's widget.
      QWheelEvent wheel(at, page->mapToGlobal(at), QPoint(), QPoint(0, 120 * step.notch), Qt::NoButton,
                        Qt::ControlModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(page, &wheel);
    }
    // The zoom factor is compared with a tolerance of 0.005, since it is a floating-point value.
    EXPECT_TRUE(WaitFor([&] { return std::abs(form_->Browser->zoomFactor() - step.zoom) < 0.005; }))
        << step.zoom << " " << form_->Browser->zoomFactor();
    EXPECT_EQ(checked(), step.level) << step.zoom;
  }
  // The browser keeps the size from page to page.
  form_->LargerTextSizeMenuItem->trigger();
  Click(form_->SetupTreeView, AddSealThroughTheMenu(Serial));
  ASSERT_TRUE(Shows("Seal"));
  EXPECT_EQ(checked(), 3);
}

TEST_F(MainFormTest, PrintWithoutAPrinterSaysSoAndThePreviewShowsThePage) {
  NoOperatorDialog();
  Start(TestPages());
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  // The test only runs without a default printer, since it expects the no-printer box.
  ASSERT_TRUE(QPrinterInfo::defaultPrinter().isNull()) << "this test wants a machine without printers";
  {
    platform::MessageBoxRecorder boxes;
    // The toolbar button and the menu item each show the no-printer box, which makes two boxes.
    form_->PrintToolbarButton->trigger();
    form_->PrintMenuItem->trigger();
    ASSERT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_EQ(boxes.Boxes()[0].text, "No printer is set up.");
  }
  // Looks at the preview once it has painted the page, then closes it.
  int pages = 0;
  bool shown = false;
  QTimer look;
  // Polls every 100 ms. trigger() below blocks in the preview's modal loop, which runs this
  // lambda.
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || dialog->objectName() != "PrintPreviewDialog") return;
    shown = true;
    auto* preview = dialog->findChild<QPrintPreviewWidget*>();
    // Waits until the preview has laid out at least two pages, which the 3000-pixel page gives.
    // Then it saves a picture and closes the dialog.
    if (!preview || preview->pageCount() < 2) return;
    look.stop();
    pages = preview->pageCount();
    dialog->grab().save(BUILD_DIR "/print_preview.png");
    dialog->reject();
  });
  look.start(100);
  form_->PrintPreviewMenuItem->trigger();
  EXPECT_TRUE(shown);
  // Without the rejection in the lambda, trigger() would not return and this check would never
  // run.
  EXPECT_GT(pages, 1);  // the page is 3000 pixels high
}

TEST_F(MainFormTest, TurningThePreviewWhileItPaintsStillShowsThePage) {
  NoOperatorDialog();
  Start(TestPages());
  WatchLoading();
  ASSERT_TRUE(Shows("Start"));
  // Once the preview shows the page: a repaint, and a click on Landscape while it paints.
  int step = 0, pages = -1;
  QElapsedTimer clicked;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    auto* preview = dialog ? dialog->findChild<QPrintPreviewWidget*>() : nullptr;
    if (!preview || dialog->objectName() != "PrintPreviewDialog") return;
    // Once the first layout shows more than one page, the Landscape tool button is found by the
    // text of its action.
    if (step == 0 && preview->pageCount() > 1) {
      ++step;
      QToolButton* landscape = nullptr;
      for (auto* button : dialog->findChildren<QToolButton*>())
        if (button->defaultAction() && button->defaultAction()->text().contains("Landscape")) landscape = button;
      // An ASSERT here ends only this lambda call, not the test.
      ASSERT_NE(landscape, nullptr);
      // A repaint is queued at once and the click 20 ms later, so the click comes while the
      // repaint is still running.
      QTimer::singleShot(0, preview, &QPrintPreviewWidget::updatePreview);
      QTimer::singleShot(20, landscape, [landscape, &clicked] {
        clicked.start();
        const QPoint at = landscape->rect().center();
        // The press and release are posted, not sent, so they are handled by the loop while the
        // repaint goes on.
        QApplication::postEvent(landscape, new QMouseEvent(QEvent::MouseButtonPress, at, landscape->mapToGlobal(at),
                                                           Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QApplication::postEvent(landscape, new QMouseEvent(QEvent::MouseButtonRelease, at, landscape->mapToGlobal(at),
                                                           Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
      });
      return;
    }
    // Reads the page count only 1.5 s after the click, giving the turned preview time to settle.
    if (step != 1 || !clicked.isValid() || clicked.elapsed() < 1500) return;
    look.stop();
    pages = preview->pageCount();
    dialog->grab().save(BUILD_DIR "/print_preview_turned.png");
    dialog->reject();
  });
  look.start(100);
  form_->PrintPreviewMenuItem->trigger();
  EXPECT_GT(pages, 1);
}

TEST_F(MainFormTest, SavingWritesTheViewsOnlyToAnXmlName) {
  NoOperatorDialog();
  Start();
  TActionParams p = ParamsOf(AddSealThroughTheMenu(Serial));
  ASSERT_TRUE(RunAction(ChallengeThread, p));
  ASSERT_TRUE(RunAction(StatusThread, p));
  // Only a name ending in .xml, in either case, gets the views ("<plain" in the saved text). .zrd
  // and a name with no extension do not.
  for (const auto& [name, views] : std::vector<std::pair<std::string, bool>>{
           {"seals.XML", true}, {"seals.xml", true}, {"seals.zrd", false}, {"seals", false}}) {
    const QString file = QString::fromStdString(dir_ + "/" + name);
    auto previous = SetFileDialogHandler([&](const TFileDialogRequest&) -> std::optional<QString> { return file; });
    form_->SaveAsMenuItem->trigger();
    SetFileDialogHandler(previous);
    // Each Save As changes the document's name to the file just written.
    EXPECT_EQ(form_->FileName(), file);
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << name;
    EXPECT_EQ(saved.readAll().contains("<plain"), views) << name;
  }
}

TEST_F(MainFormTest, AFailedSaveAsSaysWhichFileAndWhyAndKeepsTheDocumentsName) {
  NoOperatorDialog();
  Start();
  const QString first = QString::fromStdString(dir_ + "/first.zrd");
  ASSERT_TRUE(form_->SaveDatabaseAs(first));
  // The folder "nowhere" does not exist, so the file cannot be written.
  const QString nowhere = QString::fromStdString(dir_ + "/nowhere/seals.zrd");
  platform::MessageBoxRecorder boxes;
  EXPECT_FALSE(form_->SaveDatabaseAs(nowhere));
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  // The message holds the full path and the system's reason, with \r between its two sentences.
  EXPECT_EQ(boxes.Boxes()[0].text, "Save file failed.\rThe file \"" + nowhere.toStdString() +
                                       "\" could not be written: No such file or directory.");
  // After the failure, both the name and the panel still show the first file.
  EXPECT_EQ(form_->FileName(), first);
  EXPECT_EQ(form_->FileNamePanel->text(), " " + first);
}

TEST_F(MainFormTest, OpenWithUnsavedChangesAsksAndCancelKeepsEverything) {
  NoOperatorDialog();
  Start();
  TActionParams p = ParamsOf(AddSealThroughTheMenu(Serial));
  const QString first = QString::fromStdString(dir_ + "/first.zrd");
  ASSERT_NO_FATAL_FAILURE(SaveStatusOf(p, first));
  // The document is unchanged since the save, so New asks nothing and empties the list.
  form_->NewMenuItem->trigger();  // unchanged since the save: asks nothing
  EXPECT_EQ(form_->FileNamePanel->text(), " Untitled");
  EXPECT_EQ(form_->DatabaseListView->count(), 0);
  // A new status makes the new untitled document changed again.
  ASSERT_TRUE(RunAction(StatusThread, p));
  ASSERT_TRUE(ListsOnly(Serial));
  ASSERT_TRUE(form_->Document().Modified());

  int dialogs = 0;
  auto previous = SetFileDialogHandler([&](const TFileDialogRequest& request) -> std::optional<QString> {
    ++dialogs;
    EXPECT_EQ(request.title, "Open");
    return first;
  });
  platform::MessageBoxRecorder boxes;
  // Cancel at the save question stops Open before the file dialog, so dialogs stays 0 and the
  // document keeps its status.
  boxes.Answer(platform::IDCANCEL);
  form_->OpenToolbarButton->trigger();
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(form_->Document().Modified());
  EXPECT_EQ(form_->FileNamePanel->text(), " Untitled");
  EXPECT_EQ(Count(form_->Document(), "/zarn/seal/key/status"), 1u);
  // No at the save question lets Open go on to the file dialog, which opens the first file
  // unchanged.
  boxes.Answer(platform::IDNO);
  form_->OpenMenuItem->trigger();
  SetFileDialogHandler(previous);
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(form_->Document().Modified());
  EXPECT_EQ(form_->FileName(), first);
  ASSERT_EQ(boxes.Boxes().size(), 2u);
  EXPECT_EQ(boxes.Boxes()[1].text, "The contents of the database has changed.\rDo you want to save the changes?");
}

TEST_F(MainFormTest, ClosingSaysWhenTheSetupCouldNotBeSavedAndWhy) {
  NoOperatorDialog();
  const std::string registryDir = platform::RegistryDirectory();
  const std::string store = platform::reg::StoreFile(platform::reg::Root::CurrentUser);
  const std::string kept = dir_ + "/registry-kept";
  // Root writes through any permission bits: the folder is put behind a regular file instead.
  const std::string blocked = dir_ + "/not-a-folder/registry";
  std::ofstream(dir_ + "/not-a-folder") << "a file";
  const QString lost = "\rThe network interfaces, seals, groups, operators and window placement of this session are lost.";
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    QString message;  // empty: nothing is said
  };
  // Each case spoils the setup store before the close and mends it afterwards. The message is
  // empty when nothing should be said.
  const Case cases[] = {
      {"written", [] {}, [] {}, {}},
      {"folder unreachable", [&] { ::setenv(platform::RegistryDirVariable, blocked.c_str(), 1); },
       [&] { ::setenv(platform::RegistryDirVariable, registryDir.c_str(), 1); },
       QString::fromStdString("The setup could not be saved: the registry folder " + blocked + " cannot be written.") +
           lost},
      {"file damaged",
       [&] {
         // The store is kept aside and then overwritten with text that is not a registry. The mend
         // copies the kept store back.
         fs::copy_file(store, kept, fs::copy_options::overwrite_existing);
         std::ofstream(store, std::ios::trunc) << "not a registry";
       },
       [&] { fs::copy_file(kept, store, fs::copy_options::overwrite_existing); },
       QString::fromStdString("The setup could not be saved: the registry file " + store + " is damaged.") + lost},
      // Groups the dialog refuses to make side by side: both would write their seals into one key.
      {"two groups of one key",
       [&] {
         // Two names that differ only in case. The expected message says the registry cannot keep
         // them apart.
         for (const char* name : {"Süd", "SÜD"}) {
           TTreeNode* group = form_->Trees().AddGroup(nullptr, name);
           // Each group gets the entry for seal 31, so both have seals to write.
           TSetupTrees::AddTreeNode(form_->GroupTreeView, "ZARN S/N 31", group, SealImage)->sealNode =
               form_->Trees().FindSealNode(31);
         }
       },
       [] {}, "The setup could not be saved: the setup holds names that the registry cannot keep apart." + lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    AddSealThroughTheMenu(31);
    // Spoiled after Start and the seal's addition, so only the save at close() meets the problem.
    c.spoil();
    platform::MessageBoxRecorder boxes;
    // The close still succeeds when the setup cannot be saved.
    EXPECT_TRUE(form_->close());
    c.mend();
    std::vector<QString> texts;
    for (const auto& box : boxes.Boxes()) texts.push_back(QString::fromStdString(box.text));
    EXPECT_EQ(texts, c.message.isEmpty() ? std::vector<QString>{} : std::vector<QString>{c.message});
    // Every box shown is an error box.
    for (const auto& box : boxes.Boxes()) EXPECT_EQ(box.flags & platform::MB_ICONMASK, platform::MB_ICONERROR);
    boxes.Clear();
    form_.reset();
    // Destroying the window after its close says nothing more.
    EXPECT_TRUE(boxes.Boxes().empty());  // said once, on closing
  }

  // A silent session is told nothing and still closes.
  Start();
  // After Silent, the session shows no box even when the save fails, and the close still succeeds.
  form_->Session().Silent();
  ::setenv(platform::RegistryDirVariable, blocked.c_str(), 1);
  platform::MessageBoxRecorder boxes;
  EXPECT_TRUE(form_->close());
  ::setenv(platform::RegistryDirVariable, registryDir.c_str(), 1);
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(MainFormTest, TheStoredPlacementIsTakenOnlyWhenAllFiveValuesAreThere) {
  const QRect stored(40, 30, 600, 400), standard(0, 0, 640, 460);
  struct Case {
    const char* missing;  // none for nullptr
    int state;
    QRect frame;
    bool maximized;
  };
  // All five values give the stored frame. A missing State, Width or Top gives the standard frame;
  // even State 2 with Top missing leaves the window at the standard frame and not maximized.
  for (const Case& c : {Case{nullptr, 0, stored, false}, Case{"State", 0, standard, false},
                        Case{"Width", 0, standard, false}, Case{"Top", 2, standard, false}}) {
    SCOPED_TRACE(c.missing ? c.missing : "none");
    platform::Registry registry;
    // Each round starts from an empty key, since the previous round's window stored all five
    // values when it was destroyed.
    registry.DeleteKey(std::string("\\") + SettingsKeyPath);  // the last window saved all five
    // NoOperatorDialog creates the key again, so the placement values are written into a key that
    // exists.
    NoOperatorDialog();
    ASSERT_TRUE(registry.OpenKey(std::string("\\") + SettingsKeyPath, true));
    for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{
             {"Top", stored.top()}, {"Left", stored.left()}, {"Height", stored.height()}, {"Width", stored.width()},
             {"State", c.state}})
      if (!c.missing || name != c.missing) {
        ASSERT_TRUE(registry.WriteInteger(name, value));
      }
    registry.CloseKey();
    Start();
    EXPECT_EQ(form_->frameGeometry(), c.frame);
    EXPECT_EQ(form_->isMaximized(), c.maximized);
    form_.reset();
  }
}

TEST_F(MainFormTest, NewOpenAndImportWhileAnOperationRunsSaySoAndChangeNothing) {
  NoOperatorDialog();
  Start();
  TActionParams p = ParamsOf(AddSealThroughTheMenu(Serial));
  const QString file = QString::fromStdString(dir_ + "/seals.zrd");
  // Saves a file, so New and Open have something to leave unchanged and Open has a file to ask
  // for.
  ASSERT_NO_FATAL_FAILURE(SaveStatusOf(p, file));
  int dialogs = 0;
  auto previous = SetFileDialogHandler([&](const TFileDialogRequest&) -> std::optional<QString> {
    ++dialogs;
    return file;
  });
  platform::MessageBoxRecorder boxes;
  HRESULT opened = S_OK;
  size_t boxesBeforeSilent = 0;
  // All of these run while the LogInfo reply is held, so each one meets the running operation.
  WhileReplyHeld(form_.get(), link_, [&] {
    form_->NewMenuItem->trigger();
    form_->OpenToolbarButton->trigger();
    form_->ImportSetupMenuItem->trigger();
    // The session's Open is refused with E_FAIL, and a box says why.
    opened = form_->Session().Open(Bstr::FromUtf8(file.toStdString()));
    // Four boxes by now: New, the Open button, Import and the session's Open. After Silent, the
    // Open menu item adds none.
    boxesBeforeSilent = boxes.Boxes().size();
    form_->Session().Silent();
    form_->OpenMenuItem->trigger();
  });
  ASSERT_TRUE(RunAction(LogInfoThread, p));
  SetFileDialogHandler(previous);
  EXPECT_EQ(opened, E_FAIL);
  // No file dialog was opened, so no refused command got as far as asking for a file.
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(boxesBeforeSilent, 4u);
  ASSERT_EQ(boxes.Boxes().size(), 4u);  // the silent session is told nothing
  for (const auto& box : boxes.Boxes()) EXPECT_EQ(box.text, "Another operation is running.");
  // The file name, the status, the list entry and the seal node are all as before.
  EXPECT_EQ(form_->FileName(), file);
  EXPECT_EQ(Count(form_->Document(), "/zarn/seal/key/status"), 1u);
  EXPECT_EQ(form_->DatabaseListView->count(), 1);
  EXPECT_NE(form_->Trees().FindSealNode(Serial), nullptr);
}

}  // namespace
