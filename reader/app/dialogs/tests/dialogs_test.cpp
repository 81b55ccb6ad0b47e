// The reader's dialogs driven by keys and clicks on Qt's offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

#include "about.h"
#include "add.h"
#include "group.h"
#include "ipaddr.h"
#include "message_box.h"
#include "shown_text.h"
#include "user.h"

// Texts in failure messages as text.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Runs steps while the dialog's modal loop runs; a dialog that a failed step leaves open
// is closed after a while, so that a failing test ends.
void WhileShown(QDialog* dialog, std::function<void()> steps) {
  // The zero-delay shot is queued before the caller starts exec, so steps run once the modal loop
  // is turning. The second shot closes the dialog with −1 three seconds later, which is not
  // Accepted; both use the dialog as context and are dropped if it is destroyed first.
  QTimer::singleShot(0, dialog, [dialog, steps] {
    steps();
    QTimer::singleShot(3000, dialog, [dialog] { dialog->done(-1); });
  });
}

// Type and Key send key events straight to the given widget, whether or not it has the focus.
void Type(QWidget* widget, const QString& text) { QTest::keyClicks(widget, text); }
void Key(QWidget* widget, Qt::Key key) { QTest::keyClick(widget, key); }

class DialogTest : public ::testing::Test {
 protected:
  // A shown main window at a known place gives the dialogs a parent to centre on.
  void SetUp() override {
    main_.setGeometry(100, 100, 640, 460);
    main_.show();
  }
  QMainWindow main_;
  // Records message boxes and beeps; the tests read them through Boxes and Beeps and empty them
  // with Clear.
  platform::MessageBoxRecorder boxes_;
};

TEST(ParseIPAddress, NormalFormAndRefusals) {
  struct Case {
    const char* typed;
    const char* normal;  // null: refused
  };
  // Accepted text is rewritten in normal form, leading zeros dropped, so 001 becomes 1. The first
  // part runs from 1 to 223, every part from 0 to 255, and there are exactly four parts of digits
  // only; a refused text is left as typed.
  const Case cases[] = {{"192.168.001.010", "192.168.1.10"},
                        {"1.0.0.0", "1.0.0.0"},
                        {"223.255.255.255", "223.255.255.255"},
                        {"0.1.2.3", nullptr},
                        {"224.0.0.1", nullptr},
                        {"10.0.0.256", nullptr},
                        {"10.0.0", nullptr},
                        {"10.0.0.1.", nullptr},
                        {"10.0.0.1.5", nullptr},
                        {"1abc.0.0.1", nullptr},
                        {"10..0.1", nullptr},
                        {"10.0.0.", nullptr},
                        {"", nullptr}};
  for (const Case& c : cases) {
    std::string text = c.typed;
    EXPECT_EQ(ParseIPAddress(text), c.normal != nullptr) << c.typed;
    EXPECT_EQ(text, c.normal ? c.normal : c.typed) << c.typed;
  }
}

TEST_F(DialogTest, AddSealTakesDigitsOnlyAndRunsThemTogether) {
  TAddSealForm form(&main_);
  struct Case {
    std::function<void(QLineEdit*)> type;
    bool ok;
    uint32_t number;
  };
  // Each case types into the seal number field and presses Return. Letters are dropped, so "a7b"
  // gives 7; at most five digits are taken, so "1234567" gives 12345; "00000" is accepted as 0.
  const Case cases[] = {
      {[](QLineEdit* e) { Type(e, "12"); }, true, 12},
      {[](QLineEdit* e) { Type(e, "1"); Key(e, Qt::Key_Right); Type(e, "2"); }, true, 12},
      {[](QLineEdit* e) { Type(e, "a7b"); }, true, 7},
      {[](QLineEdit* e) { Type(e, "1234567"); }, true, 12345},
      {[](QLineEdit* e) { Type(e, "00000"); }, true, 0},
  };
  for (const Case& c : cases) {
    WhileShown(&form, [&] {
      c.type(form.SealNumberEdit);
      Key(form.SealNumberEdit, Qt::Key_Return);
    });
    EXPECT_EQ(form.Execute("COM1"), c.ok);
    EXPECT_EQ(form.SealNumber(), c.number);
  }
  // The title names the port passed to the last Execute.
  EXPECT_EQ(form.windowTitle(), "Add Seal To COM1");

  // OK with nothing typed beeps and stays; Escape cancels.
  bool stayed = false;
  WhileShown(&form, [&] {
    QTest::mouseClick(form.OkayButton, Qt::LeftButton);
    stayed = form.isVisible() && form.focusWidget() == form.SealNumberEdit;
    form.grab().save(BUILD_DIR "/add_seal.png");
    Key(form.SealNumberEdit, Qt::Key_Escape);
  });
  // Escape ends Execute with false; the empty OK before it beeped once and left the focus in the
  // field.
  EXPECT_FALSE(form.Execute("10.0.0.1"));
  EXPECT_TRUE(stayed);
  EXPECT_EQ(boxes_.Beeps().size(), 1u);
}

TEST_F(DialogTest, DialogsAreCentredOnTheMainWindow) {
  TGroupForm form(&main_);
  TTreeNode* none = nullptr;
  QTreeWidget tree;
  auto* all = new TTreeNode(&tree, "All Seals", GroupImage);
  QRect shownAt;
  WhileShown(&form, [&] {
    shownAt = form.frameGeometry();
    form.reject();
  });
  form.Execute(all, none);
  const QRect outer = main_.frameGeometry();
  // The centre uses frame geometry with integer halves: left = outer left + (outer width − dialog
  // width) / 2, and likewise for top.
  EXPECT_EQ(shownAt.left(), outer.left() + (outer.width() - shownAt.width()) / 2);
  EXPECT_EQ(shownAt.top(), outer.top() + (outer.height() - shownAt.height()) / 2);
}

TEST_F(DialogTest, AddInterfaceNormalisesOrTellsWhatIsWrong) {
  TAddInterfaceForm form(&main_);
  std::vector<bool> visibleAfter;
  // OK with the field empty shows an information box and "10.0.0" an error box, the dialog staying
  // after both; an address typed with leading zeros is then accepted and the field holds its
  // normal form.
  WhileShown(&form, [&] {
    QTest::mouseClick(form.OKButton, Qt::LeftButton);
    visibleAfter.push_back(form.isVisible());
    Type(form.AddressEdit, "10.0.0");
    Key(form.AddressEdit, Qt::Key_Return);
    visibleAfter.push_back(form.isVisible());
    form.AddressEdit->clear();
    Type(form.AddressEdit, "192.168.001.010");
    form.grab().save(BUILD_DIR "/add_interface.png");
    Key(form.AddressEdit, Qt::Key_Return);
  });
  EXPECT_TRUE(form.Execute());
  EXPECT_EQ(form.AddressEdit->text(), "192.168.1.10");
  EXPECT_EQ(visibleAfter, (std::vector<bool>{true, true}));
  auto shown = boxes_.Boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Please enter the IP address of the ZARN Network Interface.");
  EXPECT_EQ(shown[0].flags & platform::MB_ICONMASK, platform::MB_ICONINFORMATION);
  EXPECT_EQ(shown[1].text, "10.0.0 is not a valid IP address.");
  EXPECT_EQ(shown[1].flags & platform::MB_ICONMASK, platform::MB_ICONERROR);

  // Escape cancels: Execute returns false.
  WhileShown(&form, [&] { Key(form.AddressEdit, Qt::Key_Escape); });
  EXPECT_FALSE(form.Execute());
}

class GroupFormTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // setup_ holds the seal nodes with their numbers; groups_ holds All Seals, whose entries for
    // 17, 5 and 9 point at those nodes (5 logged on, the others idle), and North, holding one
    // entry for seal 9.
    all_ = new TTreeNode(&groups_, "All Seals", GroupImage);
    for (int n : {17, 5, 9}) {
      auto* seal = new TTreeNode(&setup_, QString("ZARN S/N %1").arg(n), SealImage);
      seal->address = n;
      auto* entry = new TTreeNode(all_, seal->text(0), SealImage);
      entry->SetStateIndex(n == 5 ? LoggedOnStateImage : IdleStateImage);
      entry->sealNode = seal;
    }
    north_ = new TTreeNode(&groups_, "North", GroupImage);
    auto* entry = new TTreeNode(north_, "ZARN S/N 9", SealImage);
    // Child(2) is the entry for seal 9, the third one added.
    entry->sealNode = all_->Child(2)->sealNode;
  }
  QStringList Texts(const QTreeWidgetItem* node) {
    QStringList t;
    for (int i = 0; i < node->childCount(); ++i) t << node->child(i)->text(0);
    return t;
  }
  // A list's items are top-level, so its invisible root's children are all of them.
  QStringList Items(QTreeWidget* list) { return Texts(list->invisibleRootItem()); }
  // The clipboard pasted over the name, then OK, for a new group (null) or that one: the name
  // the box held, whether the dialog stayed with the name in focus, and whether it closed.
  struct Pasted {
    QString typed;
    bool stayed = false;
    bool closed = false;
  };
  // Ctrl+V over the selected text replaces the whole name with the clipboard; a dialog still open
  // after OK is rejected so that Execute returns.
  Pasted PasteNameThenOk(TTreeNode*& group) {
    TGroupForm form(&main_);
    Pasted pasted;
    WhileShown(&form, [&] {
      form.NameEdit->selectAll();
      QTest::keyClick(form.NameEdit, Qt::Key_V, Qt::ControlModifier);
      pasted.typed = form.NameEdit->text();
      QTest::mouseClick(form.OkayButton, Qt::LeftButton);
      pasted.stayed = form.isVisible() && form.focusWidget() == form.NameEdit;
      if (form.isVisible()) form.reject();
    });
    pasted.closed = form.Execute(all_, group);
    return pasted;
  }
  // Name typed, then OK: whether the dialog closed.
  bool Named(TGroupForm& form, TTreeNode*& group, const QString& name) {
    WhileShown(&form, [&] {
      form.NameEdit->selectAll();
      Type(form.NameEdit, name);
      QTest::mouseClick(form.OkayButton, Qt::LeftButton);
      if (form.isVisible()) form.reject();
    });
    return form.Execute(all_, group);
  }

  QTreeWidget setup_, groups_;
  TTreeNode* all_ = nullptr;
  TTreeNode* north_ = nullptr;
};

TEST_F(GroupFormTest, CreatingPicksSealsAndRefusesADuplicateName) {
  TGroupForm form(&main_);
  TTreeNode* group = nullptr;
  std::vector<bool> enabled;
  QStringList selected;
  WhileShown(&form, [&] {
    enabled = {form.AddButton->isEnabled(), form.RemoveButton->isEnabled()};
    // The lists sort by caption as text, so the first two Not selected items are 17 and 5. Add
    // becomes enabled with a selection and disabled after the move, since the moved items left
    // that list.
    form.ListViewNotSelected->topLevelItem(0)->setSelected(true);  // ZARN S/N 17
    form.ListViewNotSelected->topLevelItem(1)->setSelected(true);  // ZARN S/N 5
    enabled.push_back(form.AddButton->isEnabled());
    QTest::mouseClick(form.AddButton, Qt::LeftButton);
    enabled.push_back(form.AddButton->isEnabled());
    selected = Items(form.ListViewSelected);
    // "north" is refused against North; the name with blanks is then trimmed and accepted, and the
    // group goes after All Seals and North at index 2 with the picked seals and their state
    // pictures.
    Type(form.NameEdit, "north");
    QTest::mouseClick(form.OkayButton, Qt::LeftButton);  // refused: North exists
    form.NameEdit->clear();
    Type(form.NameEdit, "  ZARN S/N 17\t");
    form.grab().save(BUILD_DIR "/group.png");
    QTest::mouseClick(form.OkayButton, Qt::LeftButton);
  });
  ASSERT_TRUE(form.Execute(all_, group));
  EXPECT_EQ(form.windowTitle(), "Create Group");
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(selected, (QStringList{"ZARN S/N 17", "ZARN S/N 5"}));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(groups_.indexOfTopLevelItem(group), 2);
  EXPECT_EQ(group->text(0), "ZARN S/N 17");
  EXPECT_EQ(group->ImageIndex(), GroupImage);
  EXPECT_EQ(Texts(group), (QStringList{"ZARN S/N 17", "ZARN S/N 5"}));
  EXPECT_EQ(group->Child(1)->StateIndex(), LoggedOnStateImage);
  EXPECT_EQ(group->Child(1)->sealNode->address, 5u);
  ASSERT_EQ(boxes_.Boxes().size(), 1u);
  EXPECT_EQ(boxes_.Boxes()[0].text, "A group with this name already exists. Please specify another name.");
}

// A name that the registry would keep under another group's key is refused: it folds the
// Western letters' case, and keeps every character it cannot hold as "?". Saved, both
// groups would write their seals into one key, and the registry file would be refused.
TEST_F(GroupFormTest, ANameTheRegistryKeepsAsAnotherGroupsIsRefused) {
  const QString same = "A group with this name already exists. Please specify another name.";
  const QString asOne =
      "The setup would save this name and the group \"%1\" as one: it does not tell capitals from small "
      "letters, nor tell apart characters outside the Western European set. Please specify another name.";
  enum Outcome { Accepted, SameName, AsOne };
  struct Case {
    QString existing, typed;
    Outcome outcome;
  };
  // For Süd and süd, capitals of a to z make both SüD: the plain duplicate message. SÜD and Süd
  // share a registry key but differ after that step, so the message names the other group. Sud
  // against Süd, Юг against Север, ÷ against × and STRASSE against Straße are all accepted.
  const Case cases[] = {
      {"Süd", "SÜD", AsOne},
      {"Süd", "süd", SameName},  // only a to z differ
      {"SÜD", "Süd", AsOne},
      {"Süd", "sÜd", AsOne},
      {"Œuvre", "œUVRE", AsOne},
      {"Ÿpres", "ÿpres", AsOne},
      {"Север", "Запад", AsOne},  // both ?????
      {"Север", "?????", AsOne},
      {"West", "WEST", SameName},
      {"Süd", "Sud", Accepted},
      {"Север", "Юг", Accepted},
      {"a÷b", "a×b", Accepted},  // signs, no letters
      {"Straße", "STRASSE", Accepted},
  };
  for (const Case& c : cases) {
    const std::string what = (c.existing + " / " + c.typed).toStdString();
    // Each case adds its own existing group and deletes it, and the new group when accepted, so
    // every case starts from All Seals and North.
    auto* existing = new TTreeNode(&groups_, c.existing, GroupImage);
    boxes_.Clear();
    TGroupForm form(&main_);
    TTreeNode* group = nullptr;
    WhileShown(&form, [&] {
      // Typed as an input method gives it, whatever the keyboard's letters.
      for (QChar ch : c.typed) QTest::sendKeyEvent(QTest::Click, form.NameEdit, Qt::Key_unknown, QString(ch), {});
      QTest::mouseClick(form.OkayButton, Qt::LeftButton);
      if (form.isVisible()) form.reject();
    });
    EXPECT_EQ(form.Execute(all_, group), c.outcome == Accepted) << what;
    std::vector<QString> said;
    for (const auto& box : boxes_.Boxes()) said.push_back(QString::fromStdString(box.text));
    if (c.outcome == Accepted) {
      EXPECT_TRUE(said.empty()) << what;
      EXPECT_EQ(group ? group->text(0) : QString(), c.typed) << what;
      delete group;
    } else {
      EXPECT_EQ(said, std::vector<QString>{c.outcome == SameName ? same : asOne.arg(c.existing)}) << what;
    }
    delete existing;
  }
}

// A pasted name keeps its null characters, which no key name of the registry may hold: the
// setup would not be saved. Refused for a new group and for a renamed one alike.
TEST_F(GroupFormTest, ANameWithANullCharacterIsRefused) {
  // TrimName keeps a null inside the name, so only CanSaveGroupName refuses it.
  const QString pasted = QStringLiteral("North") + QChar(0) + QStringLiteral("East");
  QApplication::clipboard()->setText(pasted);
  for (TTreeNode* existing : {static_cast<TTreeNode*>(nullptr), north_}) {
    boxes_.Clear();
    TTreeNode* group = existing;
    const Pasted done = PasteNameThenOk(group);
    EXPECT_FALSE(done.closed);
    EXPECT_EQ(done.typed, pasted);
    EXPECT_TRUE(done.stayed);
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].text, "A group name cannot hold a null character. Please specify another name.");
    EXPECT_EQ(boxes_.Boxes()[0].flags & platform::MB_ICONMASK, platform::MB_ICONERROR);
  }
  // North keeps its name and no group is added, for the new and the renamed case alike.
  EXPECT_EQ(north_->text(0), "North");
  EXPECT_EQ(groups_.topLevelItemCount(), 2);
}

// A name longer than the registry's handles take as a key name would be saved, but no handle
// could open its group's key. The registry keeps each character as one byte, so a name is
// counted in characters, whatever it takes in UTF-16 or UTF-8: one of exactly the most is
// taken. Pasted, for a new group and a renamed one alike.
TEST_F(GroupFormTest, ANameLongerThanTheRegistryTakesIsRefused) {
  const std::string tooLong = "A group name can be at most 255 characters long. Please specify another name.";
  const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units, four UTF-8 bytes
  struct Case {
    TTreeNode* existing;
    QString pasted;
    bool accepted;
  };
  // 256 'G' and 255 'Ö' plus 'x' are one over 255 and refused. The euro sign, 253 a's and the
  // smiley make 255 characters though the smiley takes two UTF-16 units, and 255 'ü' renames
  // North: both are taken.
  const Case cases[] = {
      {nullptr, QString(256, QChar('G')), false},
      {north_, QString(255, QChar(u'\u00D6')) + "x", false},
      {nullptr, QChar(u'\u20AC') + QString(253, QChar('a')) + smiley, true},
      {north_, QString(255, QChar(u'\u00FC')), true},
  };
  for (const Case& c : cases) {
    const std::string what = "case " + std::to_string(&c - cases);
    QApplication::clipboard()->setText(c.pasted);
    boxes_.Clear();
    TTreeNode* group = c.existing;
    const QString before = group ? group->text(0) : QString();
    const Pasted done = PasteNameThenOk(group);
    EXPECT_EQ(done.closed, c.accepted) << what;
    EXPECT_EQ(done.typed, c.pasted) << what;
    if (c.accepted) {
      EXPECT_TRUE(boxes_.Boxes().empty()) << what;
      ASSERT_NE(group, nullptr) << what;
      EXPECT_EQ(group->text(0), c.pasted) << what;
      if (c.existing) EXPECT_EQ(group, c.existing) << what;
    } else {
      EXPECT_TRUE(done.stayed) << what;
      ASSERT_EQ(boxes_.Boxes().size(), 1u) << what;
      EXPECT_EQ(boxes_.Boxes()[0].text, tooLong) << what;
      EXPECT_EQ(boxes_.Boxes()[0].flags & platform::MB_ICONMASK, platform::MB_ICONERROR) << what;
      EXPECT_EQ(group ? group->text(0) : QString(), before) << what;
    }
  }
  // All Seals, North under its new name, and the one new group accepted in the third case.
  EXPECT_EQ(groups_.topLevelItemCount(), 3);
}

// Both lists hold the longest caption a seal can have whole, in the font in use; what
// their width does not show they scroll to.
TEST_F(GroupFormTest, TheListsShowTheLongestSealNumberWhole) {
  const QString longest = "ZARN S/N 4294967295";
  auto* seal = new TTreeNode(&setup_, longest, SealImage);
  seal->address = 4294967295u;
  auto* entry = new TTreeNode(all_, longest, SealImage);
  entry->SetStateIndex(IdleStateImage);
  entry->sealNode = seal;
  TGroupForm form(&main_);
  TTreeNode* group = nullptr;
  WhileShown(&form, [&] {
    for (const char* caption : {"ZARN S/N 4294967295", "ZARN S/N 5"})
      form.ListViewNotSelected->findItems(caption, Qt::MatchExactly).first()->setSelected(true);
    QTest::mouseClick(form.AddButton, Qt::LeftButton);
    for (QTreeWidget* list : {form.ListViewNotSelected, form.ListViewSelected}) {
      // The text, and the pictures, each with a margin on either side.
      const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
      EXPECT_GE(list->columnWidth(0),
                list->fontMetrics().horizontalAdvance(longest) + list->iconSize().width() + 4 * margin)
          << list->objectName().toStdString();
      for (int i = 0; i < list->topLevelItemCount(); ++i)
        EXPECT_TRUE(ShowsWholeText(list, list->topLevelItem(i))) << list->topLevelItem(i)->text(0).toStdString();
    }
    form.grab().save(BUILD_DIR "/create_group.png");
    for (QTreeWidget* list : {form.ListViewNotSelected, form.ListViewSelected})
      list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
    form.grab().save(BUILD_DIR "/create_group_scrolled.png");
    form.reject();
  });
  EXPECT_FALSE(form.Execute(all_, group));
}

TEST_F(GroupFormTest, PropertiesRenameAndEmptyAGroup) {
  TGroupForm form(&main_);
  TTreeNode* group = north_;
  QStringList selected;
  // The same name in other letter case finds the group itself and is refused.
  EXPECT_FALSE(Named(form, group, "north"));
  EXPECT_EQ(north_->text(0), "North");
  // Blanks alone trim to empty, giving the second box.
  EXPECT_FALSE(Named(form, group, " \t "));
  ASSERT_EQ(boxes_.Boxes().size(), 2u);
  EXPECT_EQ(boxes_.Boxes()[1].text, "Please specify a group name.");

  WhileShown(&form, [&] {
    // The group's one entry, seal 9, starts in the Selected list; removing it and pressing OK
    // leaves North with no entries but returns the same node.
    selected = Items(form.ListViewSelected);
    form.ListViewSelected->selectAll();
    QTest::mouseClick(form.RemoveButton, Qt::LeftButton);
    QTest::mouseClick(form.OkayButton, Qt::LeftButton);
  });
  ASSERT_TRUE(form.Execute(all_, group));
  EXPECT_EQ(form.windowTitle(), "Group Properties");
  EXPECT_EQ(selected, QStringList{"ZARN S/N 9"});
  EXPECT_EQ(group, north_);
  EXPECT_EQ(north_->childCount(), 0);
  // An exact rename is accepted and changes the same node's caption.
  EXPECT_TRUE(Named(form, group, "South"));
  EXPECT_EQ(north_->text(0), "South");

  WhileShown(&form, [&] { Key(form.NameEdit, Qt::Key_Escape); });
  EXPECT_FALSE(form.Execute(all_, group));
}

TEST_F(DialogTest, OperatorDialogNeedsOneOperatorAndEscapePressesOk) {
  TUserForm form(&main_);
  ReaderOptions options{"", "", true, false};
  bool stayed = false;
  WhileShown(&form, [&] {
    // Escape with both operator fields empty shows the message and keeps the dialog with the focus
    // on the first field; the second Escape, with an operator given, closes it and the options are
    // stored.
    Key(form.InitialsEdit1, Qt::Key_Escape);  // both empty: the message, and it stays
    stayed = form.isVisible() && form.focusWidget() == form.InitialsEdit1;
    // Typed "abcd" is kept as "ABC": capitals, at most three characters.
    Type(form.InitialsEdit2, "abcd");
    // Each check box clicked once flips it, expert mode ending on and show-at-startup off.
    for (QCheckBox* box : {form.ExpertModeBox, form.ShowAtStartupBox})
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    form.grab().save(BUILD_DIR "/operators.png");
    Key(form.InitialsEdit2, Qt::Key_Escape);
  });
  form.Execute(options);
  EXPECT_TRUE(stayed);
  ASSERT_EQ(boxes_.Boxes().size(), 1u);
  EXPECT_EQ(boxes_.Boxes()[0].text, "Please enter your operator ID");
  EXPECT_EQ(options.operator1, "");
  EXPECT_EQ(options.operator2, "ABC");
  EXPECT_TRUE(options.expertMode);
  EXPECT_FALSE(options.showDialog);

  // An operator already in the options is shown in the first field and kept after OK.
  options.operator1 = "JS";
  QString shown;
  WhileShown(&form, [&] {
    shown = form.InitialsEdit1->text();
    QTest::mouseClick(form.OkayButton, Qt::LeftButton);
  });
  form.Execute(options);
  EXPECT_EQ(shown, "JS");
  EXPECT_EQ(options.operator1, "JS");
}

TEST_F(DialogTest, AboutBoxClosesWithOkOrEscape) {
  TAboutForm form(&main_);
  WhileShown(&form, [&] {
    form.grab().save(BUILD_DIR "/about.png");
    // Escape closes the about box; Return then accepts it.
    Key(form.Button1, Qt::Key_Escape);
  });
  form.exec();
  EXPECT_FALSE(form.isVisible());
  WhileShown(&form, [&] { Key(form.Button1, Qt::Key_Return); });
  EXPECT_EQ(form.exec(), QDialog::Accepted);
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is set before QApplication, which reads it, is made; gtest parses its flags after
  // Qt has taken its own.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
