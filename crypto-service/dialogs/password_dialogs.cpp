/*
 * Unlocks a crypto token with an operator's password, and sets a new password. Both dialogs first
 * refuse a password with any character outside Windows-1252 and convert the text to at most 255
 * Windows-1252 bytes. Both then derive a 16-byte key and verifier from those bytes and an 8-byte
 * salt, and wipe every copy of the password and the derived material on the way out.
 * CPasswordDialog reads the salt from the token and sends Unlock, offering a passphrase stored in
 * the key database when a database is configured. CChangePasswordDialog makes a fresh random salt,
 * sends Lock and then writes the passphrase to the database. It is started through Run, which
 * first makes sure the token has a database row.
 */
#include "password_dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <openssl/crypto.h>
#include <string>

#include "cp1252.h"
#include "crypto_primitives.h"
#include "keyset_datasource.h"
#include "message_box.h"

namespace {

// The same count must be used wherever a password is derived for a token; a different count gives
// a different key.
constexpr int PasswordRounds = 32768;
// Limit in bytes after conversion; the edits limit their characters to the same number.
constexpr size_t MaxPasswordBytes = 255;
constexpr const char* OnlyWesternCharacters = "The password may contain only Western European characters.";

// A token's key and verifier, wiped when they go.
struct DerivedKey {
  uint8_t key[16] = {};
  uint8_t verifier[16] = {};
  // As a local of OnOK, its destructor wipes the key and verifier on every way out, including the
  // early warnings.
  ~DerivedKey() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(verifier, sizeof verifier);
  }
  bool Derive(const std::string& password, const uint8_t salt[8]) {
    return DeriveKey(password.c_str(), PasswordRounds, salt, 8, key, 16, verifier, 16);
  }
};

QLineEdit* PasswordEdit() {
  auto* edit = new QLineEdit;
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

// A default button is the one Enter in the dialog presses.
QPushButton* Button(const char* text, bool isDefault) {
  auto* button = new QPushButton(text);
  button->setDefault(isDefault);
  return button;
}

// Warning box with the exclamation icon and a single OK, shown under the token caption.
void Warn(QWidget* owner, const char* text) {
  DialogMessage(owner, text, TokenCaption, platform::MB_ICONEXCLAMATION | platform::MB_OK);
}

// Overwrites a copy of a secret before it is let go.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Whether every character of the edit is one of Windows-1252. Any other would reach the token
// as "?", so that any other such characters of the same number would open it.
bool TakesPassword(const QLineEdit* edit) {
  // Each UTF-16 code unit is checked on its own, so a character past the BMP is tested as its two
  // surrogate halves; the tests expect such a password to be refused. An empty text passes this
  // check and is left to key derivation.
  const QString text = edit->text();
  unsigned char byte;
  return std::all_of(text.begin(), text.end(), [&](QChar c) { return platform::UnicodeToCp1252(c.unicode(), byte); });
}

// A password edit's text as the token and the key database take it: Windows-1252, at most 255 bytes.
std::string PasswordBytes(const QLineEdit* edit) {
  // The text is converted through UTF-8, and the UTF-8 copy is overwritten before it is freed.
  // Cutting to 255 bytes wipes the dropped tail first, because shrinking a string leaves those
  // bytes in its buffer.
  QByteArray utf8 = edit->text().toUtf8();
  std::string bytes = platform::Utf8ToCp1252(std::string_view(utf8.constData(), size_t(utf8.size())));
  OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
  if (bytes.size() > MaxPasswordBytes) {
    OPENSSL_cleanse(bytes.data() + MaxPasswordBytes, bytes.size() - MaxPasswordBytes);
    bytes.resize(MaxPasswordBytes);
  }
  return bytes;
}

}  // namespace

CPasswordDialog::CPasswordDialog(CToken* token, const KeyDatabaseSource& database, QWidget* owner)
    : QDialog(owner), token_(token), database_(database) {
  DialogTemplate t(this, " ZARN Crypto Token ", 184, 78);
  ok_ = t.Place(Button("OK", true), 60, 54, 50, 16, IDOK_BUTTON);
  auto* cancel = t.Place(Button("Cancel", false), 117, 54, 50, 16, IDCANCEL_BUTTON);
  password_ = t.Place(PasswordEdit(), 60, 30, 106, 14, IDC_PASSWORD);
  password_->setMaxLength(int(MaxPasswordBytes));
  t.Place(new QLabel("Password:"), 18, 32, 34, 8, "PasswordLabel");
  t.Place(new QLabel("Crypto Token Serial Number:"), 18, 12, 108, 8, "SerialLabel");
  serial_ = t.Place(new QLabel("0000"), 132, 12, 33, 12, IDC_SERIAL);
  serial_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  connect(ok_, &QPushButton::clicked, this, &CPasswordDialog::OnOK);
  connect(cancel, &QPushButton::clicked, this, &CPasswordDialog::OnCancel);
  OnInitDialog();
}

// Clears the edit's text when the dialog goes.
CPasswordDialog::~CPasswordDialog() { password_->clear(); }

// The serial is always shown. Without a database the edit takes focus for typing. With one, a row
// found by LoadToken fills the edit and moves focus to OK, so Enter unlocks at once. The
// passphrase and boot-loader buffers are wiped whatever LoadToken returned.
void CPasswordDialog::OnInitDialog() {
  serial_->setText(QString::number(token_->Serial()));
  if (!database_.set) {
    password_->setFocus();
    return;
  }
  try {
    CKeysetDatasource db(database_.dataSource.c_str(), database_.user.c_str(), database_.password.c_str());
    wchar_t passphrase[256] = {};  // a row without a passphrase leaves it empty
    uint8_t bsl[32], key[16], mac[16];
    if (db.LoadToken(token_->Serial(), passphrase, sizeof passphrase, bsl, key, mac)) {
      password_->setText(QString::fromWCharArray(passphrase));
      ok_->setFocus();
    }
    OPENSSL_cleanse(passphrase, sizeof passphrase);
    OPENSSL_cleanse(bsl, sizeof bsl);
  } catch (int) {
    // An unreachable database only means typing the password.
  }
}

// The steps stop at the first failure with a warning and leave the dialog open for another try.
// The failures are: an unreadable salt; failed derivation, as happens with an empty password in
// the tests; a failed Unlock exchange; or TokenPasswordLock in the status, reported as an invalid
// password. Only an unlock that passes every step ends the dialog with IDOK. The byte copy of the
// password is wiped on both ways out.
void CPasswordDialog::OnOK() {
  if (!TakesPassword(password_)) {
    Warn(this, OnlyWesternCharacters);
    return;
  }
  std::string password = PasswordBytes(password_);
  uint8_t salt[8] = {};
  DerivedKey derived;
  TokenStatus status = 0;
  if (!token_->GetSalt(salt, &status)) {
    Warn(this, "Communication error.");
  } else if (!derived.Derive(password, salt)) {
    Warn(this, "Key derivation failed.");
  } else if (!token_->Unlock(derived.key, derived.verifier, &status)) {
    Warn(this, "Communication error.");
  } else if (status & TokenPasswordLock) {
    Warn(this, "Invalid password.");
  } else {
    Wipe(password);
    done(platform::IDOK);
    return;
  }
  Wipe(password);
}

void CPasswordDialog::OnCancel() { done(platform::IDCANCEL); }

// Focus starts on OK. The serial is filled only by OnInitDialog, which Run calls.
CChangePasswordDialog::CChangePasswordDialog(SharedTokenHold token, const KeyDatabaseSource& database, QWidget* owner)
    : QDialog(owner), token_(std::move(token)), database_(database) {
  DialogTemplate t(this, "Set Password", 186, 97);
  auto* ok = t.Place(Button("OK", true), 60, 73, 50, 16, IDOK_BUTTON);
  auto* cancel = t.Place(Button("Cancel", false), 117, 73, 50, 16, IDCANCEL_BUTTON);
  t.Place(new QLabel("Crypto Token Serial Number:"), 17, 16, 94, 8, "SerialLabel");
  serial_ = t.Place(new QLabel("0000"), 134, 16, 28, 8, IDC_SERIAL);
  serial_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  t.Place(new QLabel("Password:"), 18, 33, 34, 8, "PasswordLabel");
  password_ = t.Place(PasswordEdit(), 60, 30, 106, 14, IDC_PASSWORD);
  auto* confirmLabel = t.Place(new QLabel("Confirm Password:"), 18, 47, 42, 22, "ConfirmLabel");
  confirmLabel->setWordWrap(true);
  confirmLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  confirm_ = t.Place(PasswordEdit(), 60, 49, 106, 14, IDC_CONFIRM);
  for (QLineEdit* edit : {password_, confirm_}) edit->setMaxLength(int(MaxPasswordBytes));
  connect(ok, &QPushButton::clicked, this, &CChangePasswordDialog::OnOK);
  connect(cancel, &QPushButton::clicked, this, &CChangePasswordDialog::OnCancel);
  ok->setFocus();
}

// Clears both edits' text when the dialog goes.
CChangePasswordDialog::~CChangePasswordDialog() {
  password_->clear();
  confirm_->clear();
}

// Returns false without a box when the token is gone. Otherwise the token's database row must
// exist: LoadToken reads it, or InsertToken adds one when the read fails. If neither works, or an
// int is thrown, "Database error." appears over the parent, since this dialog is not shown yet.
bool CChangePasswordDialog::OnInitDialog() {
  CToken* token = token_->Get();
  if (!token) return false;
  serial_->setText(QString::number(token->Serial()));
  try {
    CKeysetDatasource db(database_.dataSource.c_str(), database_.user.c_str(), database_.password.c_str());
    wchar_t passphrase[128] = {};
    uint8_t bsl[32], key[16], mac[16];
    bool ok = db.LoadToken(token->Serial(), passphrase, sizeof passphrase, bsl, key, mac) ||
              db.InsertToken(token->Serial());
    OPENSSL_cleanse(passphrase, sizeof passphrase);
    OPENSSL_cleanse(bsl, sizeof bsl);
    if (ok) return true;
  } catch (int) {
  }
  Warn(parentWidget(), "Database error.");
  return false;
}

// Returns 0 without opening the dialog when OnInitDialog fails; otherwise returns the result of
// the modal run.
int CChangePasswordDialog::Run() { return OnInitDialog() ? exec() : 0; }

// Both edits must pass the character check before anything else. The texts are compared as
// converted bytes, and a mismatch is reported before the token is asked anything. Next come a
// random salt from GenerateRandom, the derivation, and Lock with key, verifier and salt, where a
// failed exchange or TokenError in the status counts as failure. Every failure leaves the dialog
// open.
void CChangePasswordDialog::OnOK() {
  if (!TakesPassword(password_) || !TakesPassword(confirm_)) {
    Warn(this, OnlyWesternCharacters);
    return;
  }
  std::string password = PasswordBytes(password_), confirmation = PasswordBytes(confirm_);
  const bool match = password == confirmation;
  Wipe(confirmation);
  uint8_t salt[8] = {};
  DerivedKey derived;
  TokenStatus status = 0;
  CToken* token = token_->Get();
  if (!match) {
    Warn(this, "The passwords do not match.");
  } else if (!GenerateRandom(salt, sizeof salt)) {
    Warn(this, "Failed to change the password.");  // never a predictable salt
  } else if (!derived.Derive(password, salt)) {
    Warn(this, "Key derivation failed.");
  } else if (!token || !token->Lock(derived.key, derived.verifier, salt, &status) || (status & TokenError)) {
    Warn(this, "Failed to change the password.");
  } else {
    // The token has the new password from here; the database follows.
    std::wstring text = platform::Cp1252ToWide(password);
    bool stored = false;
    try {
      CKeysetDatasource db(database_.dataSource.c_str(), database_.user.c_str(), database_.password.c_str());
      stored = db.UpdatePassphrase(token->Serial(), text.c_str());
    } catch (int) {
    }
    // The wide copy is wiped over its full byte size.
    OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
    Wipe(password);
    if (!stored) Warn(this, "Database error.");
    done(platform::IDOK);
    return;
  }
  Wipe(password);
}

void CChangePasswordDialog::OnCancel() { done(platform::IDCANCEL); }
