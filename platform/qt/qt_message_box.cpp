/*
 * Turns a message-box request into a modal QMessageBox and answers with the ID of the button
 * pressed. Show maps the request's type, icon and default-button bits onto the box.
 * InstallQtMessageBoxes makes Show run on the application object's thread and waits there for the
 * answer, while beeps are queued without waiting.
 */
#include "qt_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include "message_box.h"

namespace platform {

namespace {

struct ButtonSet {
  unsigned type;
  std::initializer_list<std::pair<QMessageBox::StandardButton, int>> buttons;
};

const ButtonSet Sets[] = {
    {MB_OK, {{QMessageBox::Ok, IDOK}}},
    {MB_OKCANCEL, {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}},
    {MB_ABORTRETRYIGNORE, {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}}},
    {MB_YESNOCANCEL, {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}}},
    {MB_YESNO, {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}},
    {MB_RETRYCANCEL, {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}},
};

int Show(const MessageBoxRequest& request) {
  // A type with no entry in Sets falls back to the single OK button of the first entry.
  const ButtonSet* set = &Sets[0];
  for (const auto& s : Sets)
    if (s.type == (request.flags & MB_TYPEMASK)) set = &s;
  // Owned, the box is placed over its owner and goes with it: when the owner is deleted, or
  // ends its child dialogs, the box ends unanswered.
  QPointer<QMessageBox> box = new QMessageBox(static_cast<QWidget*>(request.owner));
  box->setWindowTitle(QString::fromStdString(request.caption));
  box->setText(QString::fromStdString(request.text));
  switch (request.flags & MB_ICONMASK) {
    case MB_ICONERROR: box->setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box->setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box->setIcon(QMessageBox::Information); break;
    default: break;
  }
  std::vector<std::pair<QAbstractButton*, int>> results;
  // The default-button bits, shifted down, index the set: 1 makes the second button the default,
  // and an index past the last button sets none here.
  size_t index = 0, defaultIndex = (request.flags & MB_DEFMASK) >> 8;
  for (auto [button, result] : set->buttons) {
    QPushButton* b = box->addButton(button);
    results.emplace_back(b, result);
    if (index++ == defaultIndex) box->setDefaultButton(b);
  }
  box->exec();
  // Nothing was clicked when the box was closed by its window button or ended by its owner. box is
  // null when its owner deleted it during exec, and then this default stands.
  int answer = set->buttons.size() == 1 ? IDOK : IDCANCEL;  // closed by the window's own button, or ended
  if (box) {
    for (auto [button, result] : results)
      if (box->clickedButton() == button) answer = result;
    delete box;
  }
  return answer;
}

}  // namespace

void InstallQtMessageBoxes() {
  SetMessageBoxPresenter([](const MessageBoxRequest& request) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return Show(request);
    int result = IDCANCEL;
    // The blocking connection holds this thread until Show has run, so result, captured by
    // reference, is still alive. When the call cannot be made, IDCANCEL stands.
    QMetaObject::invokeMethod(app, [&] { result = Show(request); }, Qt::BlockingQueuedConnection);
    return result;
  });
  SetMessageBeepPresenter([](unsigned) {
    QCoreApplication* app = QCoreApplication::instance();
    // Queued and not waited for, so a beep asked for on any thread returns at once.
    if (app) QMetaObject::invokeMethod(app, [] { QApplication::beep(); }, Qt::QueuedConnection);
  });
}

}  // namespace platform
