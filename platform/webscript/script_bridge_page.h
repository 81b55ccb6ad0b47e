#pragma once
// A browser page whose script may create and call automation objects, but only while it
// shows a page of the program's html folder: every page loaded from a file has the same
// origin, so the page's real path must lie inside the folder. Each document decides by its
// own address as it is created (a local page is shown under its real path), and the host
// checks again as each call runs. No other local file is shown at all. Any other page has no
// bridge, and whatever a page asks to open outside opens in the desktop's browser (also when
// it asks for a new window) when it is a web or mail address (http, https, mailto); any other
// is dropped. A window a page asks for gets no page: a page of the folder it names shows here.
//
// Page script: `const o = await new ActiveXObject("Prog.Id")`; then `await o.Name` reads a
// property, `await o.Method(1, "a")` calls, `o.Name = v` writes; a failed call rejects
// with an Error whose `number` is the HRESULT. A failed write is thrown by the object's
// next read or call, which then does not run (see page_objects.js).

#include <QWebEnginePage>
#include <QWebEngineScript>

#include "com.h"

class QWebChannel;

namespace platform {

class PageObjects;

class ScriptBridgePage : public QWebEnginePage {
  Q_OBJECT
 public:
  ScriptBridgePage(const QString& htmlFolder, QObject* parent = nullptr);
  ~ScriptBridgePage() override;

  // True when url is a file inside the folder, symbolic links resolved.
  static bool IsInside(const QUrl& url, const QString& canonicalFolder);
  // The document on screen is one of the folder's (a page, which has the bridge, a listing or an
  // error page, which have none).
  bool HasBridge() const { return IsInside(url(), html_); }
  PageObjects& Objects() { return *objects_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  const QString html_;  // canonical
  QWebChannel* channel_;
  PageObjects* objects_;
  // The channel's end runs in a world of its own.
  static constexpr quint32 RelayWorld = QWebEngineScript::ApplicationWorld;
};

}  // namespace platform
