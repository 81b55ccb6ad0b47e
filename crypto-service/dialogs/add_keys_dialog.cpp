/*
 * Lets an operator pick key-sets from the key database and store them on a crypto token. Three
 * combo boxes narrow the search in a chain: a division choice refills the facility box, a facility
 * choice refills the seal box, and a seal choice runs Search, which fills the results list with
 * one row per key-set the database delivers. Rows already picked or already on the token stay grey
 * and unselectable. Select copies chosen rows into the selection list, and Add To Token loads each
 * selected key-set by its id, packs it into a record and stores it on the token. Every list row
 * keeps its key-set's database id under KeyIdRole, where 0 marks a row that may not be picked.
 */
#include "add_keys_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <cstring>
#include <openssl/crypto.h>
#include <vector>

#include "keyset_datasource.h"
#include "message_box.h"
#include "token_dialog.h"

namespace {

// Item-data role holding each list row's key-set id; 0 there marks a row that cannot be selected.
constexpr int KeyIdRole = Qt::UserRole;
// Foreground of rows that cannot be selected; SetRowData clears it again when a row becomes
// selectable.
const QColor GreyText(200, 200, 200);

// One-column list with no header or tree decoration; extended selection lets Shift and Ctrl pick
// several rows for Select or Deselect.
QTreeWidget* KeysetList() {
  auto* list = new QTreeWidget;
  list->setColumnCount(1);
  list->setHeaderLabels({"Key-set"});
  list->setColumnWidth(0, 200);
  list->setHeaderHidden(true);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setFrameShadow(QFrame::Sunken);
  return list;
}

// A sorted box keeps its entries in case-blind order after the pinned "<All>" at 0;
// its edit field takes no typed entries.
QComboBox* SortedCombo(bool withEdit) {
  auto* combo = new QComboBox;
  combo->setEditable(withEdit);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMaxVisibleItems(12);
  return combo;
}

// "<All>" carries id 0. Callers add it first, because AddSorted starts its search at index 1 and
// never moves what sits at 0.
void AddAll(QComboBox* combo) { combo->addItem("<All>", 0); }

// Walks past every entry that sorts before or equal to the text, ignoring case, so equal texts
// keep their arrival order. Example: with "<All>", "east" and "North" in the box, "Harbour" passes
// "east", stops before "North" and lands at index 2.
void AddSorted(QComboBox* combo, const QString& text, int id) {
  int at = 1;
  while (at < combo->count() && QString::compare(combo->itemText(at), text, Qt::CaseInsensitive) <= 0) ++at;
  combo->insertItem(at, text, id);
}

// -1 when the box has no current entry; otherwise the current entry's id, which is 0 for "<All>".
int SelectedId(const QComboBox* combo) { return combo->currentIndex() < 0 ? -1 : combo->currentData().toInt(); }

QPushButton* Button(const char* text) { return new QPushButton(text); }

// A check box whose text wraps, as the template's several-line style does: its words are a
// label beside the square, and a click on them toggles the box as on any check box's text.
class MultiLineCheck : public QCheckBox {
 public:
  // The label is a child laid over the check box. Because it ignores the mouse, presses on it go
  // to the check box, and hitButton decides whether they count.
  explicit MultiLineCheck(const char* text) : words_(new QLabel(text, this)) {
    words_->setWordWrap(true);
    words_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  // A press counts as a click when it falls on the square's own area or anywhere inside the
  // label's rectangle.
  bool hitButton(const QPoint& at) const override {
    return QCheckBox::hitButton(at) || words_->geometry().contains(at);
  }
  // After the base layout runs, the label is stretched to the full height and to everything right
  // of the first 18 pixels (indicator plus a 2-pixel gap), so the words rewrap on every resize.
  void resizeEvent(QResizeEvent* event) override {
    QCheckBox::resizeEvent(event);
    const int indicator = 16;
    words_->setGeometry(indicator + 2, 0, width() - indicator - 2, height());
  }

 private:
  QLabel* words_;
};

// Error box with the hand icon and a single OK, shown under the token caption and owned by the
// given widget.
void Stop(QWidget* owner, const char* text) {
  DialogMessage(owner, text, TokenCaption, platform::MB_ICONHAND | platform::MB_OK);
}

}  // namespace

// Opens the key database with the connection's source, user and password, and holds the token
// shared for the dialog's life. OnInitDialog runs last, once every control it fills exists and is
// connected.
CAddKeysDialog::CAddKeysDialog(SharedTokenHold token, const KeyDatabaseSource& database, QWidget* owner)
    : QDialog(owner),
      database_(std::make_unique<CKeysetDatasource>(database.dataSource.c_str(), database.user.c_str(),
                                                    database.password.c_str())),
      token_(std::move(token)) {
  DialogTemplate t(this, "Add Key-sets to Token", 331, 313);
  addToToken_ = t.Place(Button("Add To Token"), 126, 290, 96, 16, IDC_ADD_TO_TOKEN);
  addToToken_->setDefault(true);
  auto* cancel = t.Place(Button("Cancel"), 228, 290, 96, 16, IDC_CANCEL);
  selection_ = t.Place(KeysetList(), 168, 96, 156, 156, IDC_SELECTION_LIST);
  results_ = t.Place(KeysetList(), 6, 96, 156, 156, IDC_RESULT_LIST);
  selectedCount_ = t.Place(new QLabel("Selected key-sets: 0"), 174, 84, 125, 8, IDC_SELECTED_COUNT);
  t.Place(new QLabel("Search results:"), 12, 84, 48, 8, "ResultsLabel");
  t.Place(new QLabel("Division:"), 17, 23, 28, 8, "DivisionLabel");
  division_ = t.Place(SortedCombo(false), 54, 20, 168, 18, IDC_DIVISION);
  t.Place(new QLabel("Facility:"), 17, 41, 24, 8, "FacilityLabel");
  facility_ = t.Place(SortedCombo(true), 54, 39, 168, 18, IDC_FACILITY);
  t.Place(new QLabel("Seal:"), 17, 59, 17, 8, "SealLabel");
  seal_ = t.Place(SortedCombo(true), 54, 58, 78, 18, IDC_SEAL);
  // Placed after the combo boxes it frames, so as a later sibling it is stacked over them until
  // lowered.
  auto* search = t.Place(new QGroupBox(" Database Search  "), 6, 6, 228, 72, "SearchGroup");
  newestOnly_ = t.Place(new MultiLineCheck("Only the newest key-set of a seal"), 150, 56, 72, 18, IDC_NEWEST_ONLY);
  select_ = t.Place(Button("Select"), 66, 258, 96, 16, IDC_SELECT);
  deselect_ = t.Place(Button("Deselect"), 228, 258, 96, 16, IDC_DESELECT);
  noAuthentication_ =
      t.Place(new MultiLineCheck("Do not add authentication keys"), 252, 30, 66, 30, IDC_NO_AUTHENTICATION);
  auto* line = t.Place(new QFrame, 6, 282, 318, 1, "Line");
  line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  auto* options = t.Place(new QGroupBox(" Options "), 240, 6, 84, 72, "OptionsGroup");
  // The group boxes are drawn behind the controls they frame.
  search->lower();
  options->lower();

  connect(addToToken_, &QPushButton::clicked, this, &CAddKeysDialog::OnAddToToken);
  connect(cancel, &QPushButton::clicked, this, &CAddKeysDialog::OnCancel);
  connect(newestOnly_, &QCheckBox::clicked, this, &CAddKeysDialog::OnNewestOnly);
  // activated fires only on a user's pick, not on the setCurrentIndex calls made while refilling,
  // so a refill does not re-enter these slots.
  connect(division_, &QComboBox::activated, this, &CAddKeysDialog::OnDivisionChange);
  connect(facility_, &QComboBox::activated, this, &CAddKeysDialog::OnFacilityChange);
  connect(seal_, &QComboBox::activated, this, &CAddKeysDialog::Search);
  connect(select_, &QPushButton::clicked, this, &CAddKeysDialog::OnSelect);
  connect(deselect_, &QPushButton::clicked, this, &CAddKeysDialog::OnDeselect);
  connect(selection_, &QTreeWidget::itemSelectionChanged, this, [this] { OnItemChanged(selection_); });
  connect(results_, &QTreeWidget::itemSelectionChanged, this, [this] { OnItemChanged(results_); });
  OnInitDialog();
}

CAddKeysDialog::~CAddKeysDialog() = default;

// Select, Deselect and Add start disabled until something is selected. The division box gets
// "<All>" and then every division the database lists, with "<All>" current. The first
// OnDivisionChange therefore takes its all-seals branch.
void CAddKeysDialog::OnInitDialog() {
  for (QPushButton* button : {addToToken_, select_, deselect_}) button->setEnabled(false);
  AddAll(division_);
  TQueryCallback<CAddKeysDialog> divisions(this, &CAddKeysDialog::AddDivision);
  database_->QueryDivisions(divisions);
  division_->setCurrentIndex(0);
  // Both options start on, and the first search already follows them.
  newestOnly_->setChecked(true);
  noAuthentication_->setChecked(true);
  OnDivisionChange();
  addToToken_->setFocus();
}

// Row callback of the division query: it places the name with its id in sorted order and returns
// true for every row.
bool CAddKeysDialog::AddDivision(int id, const wchar_t* text) {
  AddSorted(division_, QString::fromWCharArray(text), id);
  return true;
}

bool CAddKeysDialog::AddFacility(int id, const wchar_t* text) {
  AddSorted(facility_, QString::fromWCharArray(text), id);
  return true;
}

// Shows the seal's serial number when the database has one for the id, otherwise the row's own
// text. The id is kept either way, so Search queries by id whatever is shown.
bool CAddKeysDialog::AddSeal(int id, const wchar_t* text) {
  uint32_t serial = 0;
  AddSorted(seal_, database_->GetSerialNumber(serial, id) ? QString::number(serial) : QString::fromWCharArray(text),
            id);
  return true;
}

// With a division chosen (index above 0), the facility box gets "<All>" and that division's
// facilities, and OnFacilityChange then refills the seals and searches. With "<All>" the facility
// box stays empty, without even an "<All>" entry, and the seal box lists every seal. OnNewestOnly
// tells the two states apart by that empty box.
void CAddKeysDialog::OnDivisionChange() {
  facility_->clear();
  const int index = division_->currentIndex();
  if (index > 0) {
    AddAll(facility_);
    TQueryCallback<CAddKeysDialog> facilities(this, &CAddKeysDialog::AddFacility);
    database_->QueryFacilities(facilities, SelectedId(division_));
    facility_->setCurrentIndex(0);
    OnFacilityChange();
    return;
  }
  seal_->clear();
  AddAll(seal_);
  TQueryCallback<CAddKeysDialog> seals(this, &CAddKeysDialog::AddSeal);
  database_->QuerySeals(seals);
  seal_->setCurrentIndex(0);
  Search();
}

// The seal box always gets "<All>", but the seal query and the search run only when both boxes
// have a current entry. byDivision is true when the facility box stands on "<All>", whose id is 0.
void CAddKeysDialog::OnFacilityChange() {
  seal_->clear();
  AddAll(seal_);
  if (division_->currentIndex() >= 0 && facility_->currentIndex() >= 0) {
    TQueryCallback<CAddKeysDialog> seals(this, &CAddKeysDialog::AddSeal);
    const bool byDivision = facility_->currentIndex() == 0;
    database_->QueryRequestedSeals(seals, SelectedId(division_), SelectedId(facility_), byDivision);
    seal_->setCurrentIndex(0);
    Search();
  }
}

// Rebuilds the seal box from whichever level is filled and searches again under the new setting.
// The seal choice returns to "<All>".
void CAddKeysDialog::OnNewestOnly() {
  if (facility_->count() > 0)
    OnFacilityChange();
  else
    OnDivisionChange();
}

// Results are rebuilt on every call. A chosen seal is queried alone, while "<All>" queries the ids
// of every listed seal at once, so the search follows the current division and facility. Example:
// a box holding "<All>", "500" and "600" sends the ids of items 1 and 2. With only "<All>" in the
// box, nothing is queried and the list stays empty.
void CAddKeysDialog::Search() {
  results_->clear();
  const int index = seal_->currentIndex();
  if (index < 0) return;
  TQueryCallback<CAddKeysDialog> rows(this, &CAddKeysDialog::OnQueryRow);
  if (index > 0) {
    const int seal = SelectedId(seal_);
    database_->QueryKeysets(rows, &seal, 1, newestOnly_->isChecked());
    return;
  }
  if (seal_->count() < 2) return;
  std::vector<int> seals;
  for (int i = 1; i < seal_->count(); ++i) seals.push_back(seal_->itemData(i).toInt());
  database_->QueryKeysets(rows, seals.data(), int(seals.size()), newestOnly_->isChecked());
}

// Row callback of the key-set query. A row gets id 0 (grey) when its id is already in the
// selection list, or when the token already holds a key-set of that name. Each row is inserted at
// the top, so the last row delivered is listed first.
bool CAddKeysDialog::OnQueryRow(int id, const wchar_t* text) {
  bool selected = false;
  for (int i = 0; i < selection_->topLevelItemCount() && !selected; ++i)
    selected = selection_->topLevelItem(i)->data(0, KeyIdRole).toInt() == id;
  CToken* token = token_->Get();
  const bool onToken = token && token->FindKeysetByName(text, -1);
  auto* row = new QTreeWidgetItem(QStringList{QString::fromWCharArray(text)});
  results_->insertTopLevelItem(0, row);
  SetRowData(row, selected || onToken ? 0 : id);
  return true;
}

// Id 0 greys the row, drops any selection it had and makes it unselectable. Any other id makes the
// row selectable again and clears the colour role, restoring the default colour.
void CAddKeysDialog::SetRowData(QTreeWidgetItem* row, int keyId) {
  row->setData(0, KeyIdRole, keyId);
  if (keyId == 0) {
    row->setSelected(false);
    row->setFlags(row->flags() & ~Qt::ItemIsSelectable);
    row->setForeground(0, GreyText);
  } else {
    row->setFlags(row->flags() | Qt::ItemIsSelectable);
    row->setData(0, Qt::ForegroundRole, QVariant());
  }
}

// Enables Deselect for the selection list and Select for the results list, each only while that
// list has a selected row.
void CAddKeysDialog::OnItemChanged(QTreeWidget* list) {
  const bool any = !list->selectedItems().isEmpty();
  (list == selection_ ? deselect_ : select_)->setEnabled(any);
}

// Each selected result is copied, with its text and id, to the top of the selection list and then
// greyed, so the same key-set cannot be picked twice. Only selectable rows can be selected, so
// every copied id is non-zero.
void CAddKeysDialog::OnSelect() {
  for (int i = 0; i < results_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = results_->topLevelItem(i);
    if (!row->isSelected()) continue;
    auto* chosen = new QTreeWidgetItem(QStringList{row->text(0)});
    chosen->setData(0, KeyIdRole, row->data(0, KeyIdRole));
    selection_->insertTopLevelItem(0, chosen);
    SetRowData(row, 0);
  }
  if (selection_->topLevelItemCount() > 0) addToToken_->setEnabled(true);
  UpdateSelectedCount();
}

// Deleting an item changes the selected list, so the list is asked for again on each turn until it
// is empty. Search then rebuilds the results; OnQueryRow no longer finds the removed ids in the
// selection, so their rows become selectable again.
void CAddKeysDialog::OnDeselect() {
  while (!selection_->selectedItems().isEmpty()) delete selection_->selectedItems().first();
  Search();
  if (selection_->topLevelItemCount() == 0) addToToken_->setEnabled(false);
  UpdateSelectedCount();
}

void CAddKeysDialog::UpdateSelectedCount() {
  selectedCount_->setText(QString("Selected key-sets: %1").arg(selection_->topLevelItemCount()));
}

// Refuses before anything is sent when the token is gone or lacks room. Example: capacity 4 with 1
// held leaves 3 places, so 3 selected key-sets pass and 4 do not; after a refusal the dialog stays
// open. Otherwise the dialog hides and stores the selection in list order. The first failure shows
// a box and ends the loop, keeping what was already stored, and the dialog ends with IDOK either
// way.
void CAddKeysDialog::OnAddToToken() {
  const int n = selection_->topLevelItemCount();
  CToken* token = token_->Get();
  if (!token) {
    Stop(this, "Crypto token error.");
    return;
  }
  if (n > token->Capacity() - token->Count()) {
    Stop(this, "There is not enough free memory space.");
    return;
  }
  hide();
  for (int i = 0; i < n; ++i) {
    uint8_t record[KeysetRecordSize] = {};
    uint32_t number = 0, time = 0;
    // Record layout: the key-set number in bytes 0–3 and the time in bytes 4–7, both in host byte
    // order. Four 16-byte keys follow, which LoadKeysetById fills at offsets 8, 24, 40 and 56.
    uint8_t* keys = record + 8;
    if (!database_->LoadKeysetById(selection_->topLevelItem(i)->data(0, KeyIdRole).toInt(), number, time, keys,
                                   keys + 16, keys + 32, keys + 48)) {
      Stop(this, "Database error.");
      break;
    }
    std::memcpy(record, &number, 4);
    std::memcpy(record + 4, &time, 4);
    // With the option on, the first of the four keys is overwritten with 0xFF bytes before the
    // store.
    if (noAuthentication_->isChecked()) std::memset(keys, 0xFF, 16);
    TokenStatus status = 0;
    token = token_->Get();  // a box above may have let the token go
    const bool answered = token && token->StoreKeyset(record, &status);
    // The record holds the keys, so it is wiped whether or not the token answered.
    OPENSSL_cleanse(record, sizeof record);
    if (!answered) {
      Stop(this, "Crypto token error.");
      break;
    }
    if (status & TokenError) {
      Stop(this, "Failed to store key-set on crypto token.");
      break;
    }
    // A token that counts no key-set after a store has answered nonsense.
    const std::vector<KeysetInfo> keysets = token->Keysets();
    if (keysets.empty()) {
      Stop(this, "Crypto token error.");
      break;
    }
    // The key-set just stored is taken as the last one the token lists, and it is added to the
    // token's dialog when one exists.
    if (CTokenDialog* dialog = token->Dialog()) dialog->InsertKeyset(keysets.back());
  }
  done(platform::IDOK);
}

void CAddKeysDialog::OnCancel() { done(platform::IDCANCEL); }
