/*
 * Shows the seals of the All Seals node split between a Not selected and a Selected list and, on
 * OK, makes or renames a group node in the same tree and rebuilds its entries from the Selected
 * list. Execute fills both lists, keeps the group and All Seals nodes for the OK handler and runs
 * the dialog modally. Add and Remove move the selected items across, and UpdateButtons keeps each
 * button enabled only while its source list has a selection. List items carry a seal number rather
 * than a node, and OK looks each number up again in All Seals. OK checks the name fully before it
 * changes any node, so a refused name leaves the tree as it was.
 */
#include "group.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "images.h"
#include "message_box.h"
#include "message_dlg.h"
#include "setup_trees.h"

namespace {

// Without leading and trailing blanks and control characters.
QString TrimName(const QString& name) {
  // Any code unit up to 32, space, tab and the null character among them, counts as blank: "  ZARN
  // S/N 17\t" becomes "ZARN S/N 17". A null inside the name is kept for CanSaveGroupName to
  // refuse.
  qsizetype first = 0, last = name.size();
  while (first < last && name[first].unicode() <= ' ') ++first;
  while (last > first && name[last - 1].unicode() <= ' ') --last;
  return name.mid(first, last - first);
}

// Only a to z become capitals; every other character compares as it is.
QString UpperAscii(QString text) {
  // Subtracting 32 maps 'a'..'z' onto 'A'..'Z'. "Süd" and "süd" both become "SüD" and count as the
  // same name; "SÜD" and "Süd" become "SÜD" and "SüD", which differ.
  for (QChar& c : text)
    if (c >= 'a' && c <= 'z') c = QChar(c.unicode() - 32);
  return text;
}

// The least width the seal column is given, whatever the style measures.
constexpr int DesignColumnWidth = 120;

// The width an item of the longest caption a seal can have takes, pictures included, in
// the list's font and style: the form's column was made for a narrower font.
int SealColumnWidth(const QTreeWidget* list) {
  // Builds the option an item is drawn with, text and picture on the left, and asks the list's
  // style for its size; the caption of the largest 32-bit number has the most digits any seal
  // number can have.
  QStyleOptionViewItem item;
  item.initFrom(list);
  item.font = list->font();
  item.fontMetrics = QFontMetrics(item.font);
  item.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
  item.text = SealCaption(std::numeric_limits<uint32_t>::max());
  item.decorationSize = list->iconSize();
  item.decorationPosition = QStyleOptionViewItem::Left;
  const QSize size = list->style()->sizeFromContents(QStyle::CT_ItemViewItem, &item, QSize(), list);
  return std::max(DesignColumnWidth, size.width());
}

QTreeWidget* MakeList(QWidget* parent, const char* name) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setHeaderHidden(true);
  list->setRootIsDecorated(false);
  list->setColumnCount(1);
  // The icon size is set before the column width because SealColumnWidth reads it.
  list->setIconSize(QSize(41, 16));
  // One column of its own width, scrolled to rather than squeezed into the list.
  list->header()->setStretchLastSection(false);
  list->setColumnWidth(0, SealColumnWidth(list));
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Items sort by caption as text, so "ZARN S/N 17" comes before "ZARN S/N 5".
  list->setSortingEnabled(true);
  list->sortByColumn(0, Qt::AscendingOrder);
  return list;
}

}  // namespace

bool GroupHasSeal(const QString& caption, const TTreeNode* group) {
  // Compares captions exactly, case included; Execute uses it to decide which list each seal
  // starts in.
  for (int i = 0; i < group->childCount(); ++i)
    if (group->child(i)->text(0) == caption) return true;
  return false;
}

void MoveListItem(TTreeNode* item, QTreeWidget* other) {
  // The copy carries caption, picture, state picture and seal number, but not sealNode; deleting
  // the original takes it out of its list.
  auto* copy = new TTreeNode(other, item->text(0), item->ImageIndex());
  copy->SetStateIndex(item->StateIndex());
  copy->address = item->address;
  delete item;
}

TGroupForm::TGroupForm(QWidget* mainWindow) : TReaderDialog(mainWindow, 408, 235) {
  setObjectName("GroupForm");
  setWindowTitle("Group");

  NameEdit = new QLineEdit(this);
  NameEdit->setObjectName("NameEdit");
  ListViewNotSelected = MakeList(this, "ListViewNotSelected");
  ListViewSelected = MakeList(this, "ListViewSelected");
  AddButton = new QPushButton("&Add >>", this);
  AddButton->setObjectName("AddButton");
  RemoveButton = new QPushButton("<< &Remove", this);
  RemoveButton->setObjectName("RemoveButton");
  // Disabled until a list has a selection; UpdateButtons keeps them in step after that.
  AddButton->setEnabled(false);
  RemoveButton->setEnabled(false);
  for (QPushButton* b : {AddButton, RemoveButton}) {
    // Only OK is a default button, so Return in the name field presses OK and never Add or Remove.
    b->setAutoDefault(false);
    b->setFixedWidth(72);
  }
  OkayButton = new QPushButton("OK", this);
  OkayButton->setObjectName("OkayButton");
  OkayButton->setDefault(true);
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setAutoDefault(false);

  auto* upper = new QGroupBox(this);
  auto* nameRow = new QHBoxLayout(upper);
  auto* picture = new QLabel(upper);
  picture->setPixmap(ReaderImages::TreeImage(GroupImage));
  nameRow->addWidget(picture);
  nameRow->addWidget(new QLabel("Name:", upper));
  nameRow->addWidget(NameEdit, 1);

  auto* lower = new QGroupBox(this);
  auto* lists = new QGridLayout(lower);
  lists->setContentsMargins(6, 6, 6, 6);
  lists->addWidget(new QLabel("Not selected:", lower), 0, 0);
  lists->addWidget(ListViewNotSelected, 1, 0);
  auto* middle = new QVBoxLayout;
  middle->addStretch();
  middle->addWidget(AddButton);
  middle->addWidget(RemoveButton);
  middle->addStretch();
  lists->addLayout(middle, 1, 1);
  lists->addWidget(new QLabel("Selected:", lower), 0, 2);
  lists->addWidget(ListViewSelected, 1, 2);

  // The buttons stand beside the name, so that the lists below have the whole width.
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(OkayButton);
  buttons->addWidget(CancelButton);
  buttons->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(upper, 1);
  top->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addLayout(top);
  layout->addWidget(lower, 1);

  // Selection changes in either list, those MoveSelected causes included, re-enable or disable the
  // buttons.
  connect(ListViewNotSelected, &QTreeWidget::itemSelectionChanged, this, &TGroupForm::UpdateButtons);
  connect(ListViewSelected, &QTreeWidget::itemSelectionChanged, this, &TGroupForm::UpdateButtons);
  connect(AddButton, &QPushButton::clicked, this, [this] { MoveSelected(ListViewNotSelected, ListViewSelected); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { MoveSelected(ListViewSelected, ListViewNotSelected); });
  connect(OkayButton, &QPushButton::clicked, this, &TGroupForm::OkayButtonClick);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TGroupForm::AddItem(QTreeWidget* list, const TTreeNode* entry) {
  auto* item = new TTreeNode(list, entry->text(0), entry->ImageIndex());
  item->SetStateIndex(entry->StateIndex());
  // The seal's number, not its node: an outside client's search, served while the dialog
  // is open, may remove the node.
  item->address = entry->sealNode->address;
}

bool TGroupForm::Execute(TTreeNode* allSealsNode, TTreeNode*& groupNode) {
  // Both lists are emptied first, since the same dialog can be executed more than once.
  ListViewNotSelected->clear();
  ListViewSelected->clear();
  if (groupNode) {
    setWindowTitle("Group Properties");
    NameEdit->setText(groupNode->text(0));
  } else {
    setWindowTitle("Create Group");
    NameEdit->clear();
  }
  for (int i = 0; i < allSealsNode->childCount(); ++i) {
    const TTreeNode* entry = allSealsNode->Child(i);
    // A seal starts in the Selected list when the group has an entry of the same caption; with no
    // group every seal starts unselected.
    const bool selected = groupNode && GroupHasSeal(entry->text(0), groupNode);
    AddItem(selected ? ListViewSelected : ListViewNotSelected, entry);
  }
  UpdateButtons();
  // Kept for OkayButtonClick, which runs inside exec and uses both nodes.
  groupNode_ = groupNode;
  allSealsNode_ = allSealsNode;
  NameEdit->setFocus();
  if (exec() != QDialog::Accepted) return false;
  // Only an accepted dialog writes back; for a new group this is the node OK made, and on cancel
  // the caller's pointer is left as it was.
  groupNode = groupNode_;
  return true;
}

void TGroupForm::UpdateButtons() {
  AddButton->setEnabled(!ListViewNotSelected->selectedItems().isEmpty());
  RemoveButton->setEnabled(!ListViewSelected->selectedItems().isEmpty());
}

void TGroupForm::MoveSelected(QTreeWidget* from, QTreeWidget* to) {
  while (!from->selectedItems().isEmpty()) MoveListItem(static_cast<TTreeNode*>(from->selectedItems().first()), to);
  UpdateButtons();
}

bool TGroupForm::GroupNameExists(const QString& name, const QTreeWidget* groupTree) {
  // Every top-level item is compared, the group being renamed among them, so renaming North to
  // "north" is refused. Only the first clash is reported.
  const std::string key = GroupKeyName(name);
  for (int i = 0; i < groupTree->topLevelItemCount(); ++i) {
    const QString other = groupTree->topLevelItem(i)->text(0);
    if (GroupKeyName(other) != key) continue;
    // The registry also folds the other Western letters, and keeps any other character as "?".
    MessageDlg(UpperAscii(other) == UpperAscii(name)
                   ? QStringLiteral("A group with this name already exists. Please specify another name.")
                   : QStringLiteral("The setup would save this name and the group \"%1\" as one: it does not tell "
                                    "capitals from small letters, nor tell apart characters outside the Western "
                                    "European set. Please specify another name.")
                         .arg(other),
               TMsgDlgType::Error, platform::MB_OK);
    NameEdit->setFocus();
    return true;
  }
  return false;
}

void TGroupForm::OkayButtonClick() {
  // The trimmed name is written back so that what the operator sees is what is checked and saved;
  // each refusal below shows its message, puts the focus back on the name and returns before any
  // node is touched.
  const QString name = TrimName(NameEdit->text());
  NameEdit->setText(name);
  if (name.isEmpty()) {
    MessageDlg("Please specify a group name.", TMsgDlgType::Error, platform::MB_OK);
    NameEdit->setFocus();
    return;
  }
  if (!CanSaveGroupName(name)) {
    MessageDlg("A group name cannot hold a null character. Please specify another name.", TMsgDlgType::Error,
               platform::MB_OK);
    NameEdit->setFocus();
    return;
  }
  if (!GroupNameFits(name)) {
    MessageDlg(QStringLiteral("A group name can be at most %1 characters long. Please specify another name.")
                   .arg(MaxGroupNameLength()),
               TMsgDlgType::Error, platform::MB_OK);
    NameEdit->setFocus();
    return;
  }
  // Groups are compared and added as top-level items of the tree that holds All Seals.
  QTreeWidget* groupTree = allSealsNode_->treeWidget();
  if (groupNode_) {
    // An unchanged name skips the clash check, which would find the group itself; the entries are
    // rebuilt either way, the old ones deleted.
    if (name != groupNode_->text(0)) {
      if (GroupNameExists(name, groupTree)) return;
      groupNode_->setText(0, name);
    }
    qDeleteAll(groupNode_->takeChildren());
  } else {
    if (GroupNameExists(name, groupTree)) return;
    // A new group goes at the end of the tree with All Seals' picture.
    groupNode_ = new TTreeNode(groupTree, name, allSealsNode_->ImageIndex());
  }
  for (int i = 0; i < ListViewSelected->topLevelItemCount(); ++i) {
    const auto* item = static_cast<const TTreeNode*>(ListViewSelected->topLevelItem(i));
    // A seal removed meanwhile has no entry left to stand for.
    const TTreeNode* seal = SealEntry(allSealsNode_, item->address);
    if (!seal) continue;
    auto* entry = new TTreeNode(groupNode_, seal->text(0), seal->ImageIndex());
    entry->SetStateIndex(seal->StateIndex());
    // The group entry shares the All Seals entry's sealNode and copies its caption and pictures.
    entry->sealNode = seal->sealNode;
  }
  accept();
}
