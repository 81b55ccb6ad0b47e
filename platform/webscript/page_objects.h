#pragma once
// The automation objects of one page's script, reached over the page's web channel:
// created by ProgID (classes registered as safe for scripting only, in-process, given
// the page's site) and called by name through IDispatch. Every call runs later on the
// window thread, from the event loop, so a call that keeps the loop running (an
// operation that waits) leaves the page live for the next one (its Cancel); a release
// waits its turn behind the calls before it. Each call runs only while the document on
// screen may use the objects, else it answers with an error.
//
// Each document names itself with a token of its own, carried by every request and echoed
// by every answer, and the document ignores answers to another. A document's hello, its
// first request, puts it on screen: the objects of the one before go, what is still due to
// it is dropped, and nothing it asks later runs. A request of any document but the one on
// screen is dropped. Objects released while their document
// stays (a navigation that never commits) end the calls still due with an error, so every
// call of a document on screen is answered.
#include <QObject>
#include <QVariant>
#include <functional>
#include <map>

#include "com.h"

namespace platform {

class PageObjects : public QObject {
  Q_OBJECT
 public:
  // site is what each object is handed as its site; admitted tells, as each call is about
  // to run, whether the document on screen may use the objects.
  PageObjects(const ComPtr<IUnknown>& site, std::function<bool()> admitted, QObject* parent = nullptr);
  ~PageObjects() override;

  // No document of ours is on screen any more (an outside one committed, the browser
  // closing): releases every object and drops whatever is still due.
  void PageGone();
  // A new document was asked for: the objects go at once; the calls still due end with an
  // error, which the document that asked gets if it stays on screen.
  void PageLeaving();
  int ObjectCount() const { return int(objects_.size()); }
  // The token of the document on screen, once it spoke.
  QString Document() const { return document_; }

  // From page script; document is the asking document's token, call numbers the answer.
  // Objects travel as {"__zarnObject": id}.
  Q_INVOKABLE void hello(const QString& document);
  Q_INVOKABLE void create(const QString& document, int call, const QString& progId);
  Q_INVOKABLE void get(const QString& document, int call, int object, const QString& name);
  Q_INVOKABLE void put(const QString& document, int call, int object, const QString& name, const QVariant& value);
  Q_INVOKABLE void invoke(const QString& document, int call, int object, const QString& name,
                          const QVariantList& args);
  Q_INVOKABLE void release(const QString& document, int object);

 signals:
  // To the document that asked: {"value": v} or {"error": {"number": HRESULT, "message": text}}.
  void reply(const QString& document, int call, const QVariantMap& answer);

 private:
  bool OnScreen(const QString& document) const { return !document.isEmpty() && document == document_; }
  void Later(const QString& document, std::function<void()> run);
  void Later(const QString& document, int call, std::function<QVariantMap()> work);
  void Answer(const QString& document, quint64 page, int call, const QVariantMap& answer);
  QVariantMap Call(int object, const QString& name, uint16_t flags, const QVariantList& args);
  QVariantMap Create(const QString& progId);
  QVariantMap Value(const Variant& value);
  QVariant Wrap(const ComPtr<IDispatch>& object);
  ComPtr<IDispatch> Unwrap(const QVariant& value) const;

  ComPtr<IUnknown> site_;
  const std::function<bool()> admitted_;
  std::map<int, ComPtr<IDispatch>> objects_;
  int nextObject_ = 0;
  int leftBehind_ = 0;  // the objects up to this one went with a page that started to leave
  quint64 page_ = 0;  // which release of the objects the calls under way belong to
  QString document_;  // the document on screen, once it said hello; answers go only to it
};

// The answer of a failed call, as page script throws it.
QVariantMap ErrorAnswer(HRESULT number, const QString& message);

}  // namespace platform
