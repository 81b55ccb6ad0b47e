#include "script_bridge_page.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "page_objects.h"

// The library's resources are linked from an archive: they are brought in by name.
static void LoadPageObjectsScript() { Q_INIT_RESOURCE(page_objects); }

namespace platform {

namespace {

// What the browser hands each object as its site: the page's own identity, nothing more.
class PageSite final : public IUnknown, private ComObjectRoot {
 public:
  COM_REFCOUNT_METHODS
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
};

QString Resource(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A script that acts only in a document of the folder, decided in the document by its own
// address as it is created: no other document ever runs it, however it arrived.
QString ForTheFolder(const QString& source, const QString& canonicalFolder) {
  const QString folder = QString::fromUtf8(QJsonDocument(QJsonArray{canonicalFolder}).toJson(QJsonDocument::Compact));
  return "(function () {\nif (!(" + Resource(":/zarn/page_folder.js") + ")(" + folder.mid(1).chopped(1) +
         ")) return;\n" + source + "\n})();";
}

// A local file's address under its real path, links resolved, a folder's with the '/' the
// browser gives it; any other address as it is.
QUrl RealAddress(const QUrl& url) {
  if (!url.isLocalFile()) return url;
  const QFileInfo file(url.toLocalFile());
  QString real = file.canonicalFilePath();
  if (real.isEmpty()) return url;
  if (file.isDir() && !real.endsWith('/')) real += '/';
  if (real == url.toLocalFile()) return url;
  QUrl address = QUrl::fromLocalFile(real);
  address.setQuery(url.query(QUrl::FullyEncoded), QUrl::StrictMode);
  address.setFragment(url.fragment(QUrl::FullyEncoded), QUrl::StrictMode);
  return address;
}

// The desktop hands an address to whatever claims its scheme, a local file to its
// application: only web and mail addresses go out, anything else goes nowhere.
void OpenOutside(const QUrl& url) {
  const QString scheme = url.scheme();
  if (scheme == "http" || scheme == "https" || scheme == "mailto") QDesktopServices::openUrl(url);
}

}  // namespace

ScriptBridgePage::ScriptBridgePage(const QString& htmlFolder, QObject* parent)
    : QWebEnginePage(parent),
      html_(QFileInfo(htmlFolder).canonicalFilePath()),
      channel_(new QWebChannel(this)),
      objects_(new PageObjects(
          ComPtr<IUnknown>(new PageSite), [this] { return HasBridge(); }, this)) {
  LoadPageObjectsScript();
  channel_->registerObject("zarnPageObjects", objects_);
  // The channel lives in a script world of its own for good: the page's script cannot reach
  // it, and no document ever holds a transport that was taken away. Both scripts stay in the
  // collection for good too, so that every frame, in whatever renderer, has them from its
  // start; each acts only in a document of the folder.
  setWebChannel(channel_, RelayWorld);
  QWebEngineScript relay, pageObjects;
  relay.setName("zarn-page-relay");
  relay.setWorldId(RelayWorld);
  relay.setSourceCode(
      ForTheFolder(Resource(":/qtwebchannel/qwebchannel.js") + "\n" + Resource(":/zarn/page_relay.js"), html_));
  pageObjects.setName("zarn-page-objects");
  pageObjects.setWorldId(QWebEngineScript::MainWorld);
  pageObjects.setSourceCode(ForTheFolder(Resource(":/zarn/page_objects.js"), html_));
  for (QWebEngineScript* script : {&relay, &pageObjects}) {
    script->setInjectionPoint(QWebEngineScript::DocumentCreation);
    script->setRunsOnSubFrames(false);
    scripts().insert(*script);
  }
  // A window a page asks for gets no page: the request goes, and the window that script may
  // already hold closes with it. A page of the folder it asked for shows here.
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    const QUrl url = request.requestedUrl();
    if (IsInside(url, html_))
      QMetaObject::invokeMethod(this, [this, url] { load(url); }, Qt::QueuedConnection);
    else
      OpenOutside(url);
  });
  // A document outside that committed has no bridge, and the objects of the one before go.
  // A document of the folder that committed says so itself, by its first message.
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    if (!IsInside(url, html_)) objects_->PageGone();
  });
}

ScriptBridgePage::~ScriptBridgePage() = default;

bool ScriptBridgePage::IsInside(const QUrl& url, const QString& canonicalFolder) {
  if (!url.isLocalFile() || canonicalFolder.isEmpty()) return false;
  const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
  return !path.isEmpty() && path.startsWith(canonicalFolder + '/');
}

bool ScriptBridgePage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  const bool inside = IsInside(url, html_);
  if (!isMainFrame) return inside;  // no outside page inside ours
  // Only the program and the history leave the folder; whatever a page asks for outside it
  // (a link, a form, an address set by script) opens in the desktop's browser, if anywhere.
  // No other local file is shown at all: it would share the folder's origin, and its script,
  // or a window it opened, could reach the page of the folder that comes next. A file that is
  // not there shows the browser's error page, which runs no script of its own.
  const bool programOrHistory =
      type == NavigationTypeTyped || type == NavigationTypeReload || type == NavigationTypeBackForward;
  if (!inside && (!programOrHistory || (url.isLocalFile() && QFileInfo::exists(url.toLocalFile())))) {
    OpenOutside(url);
    return false;
  }
  // The scripts know a document of the folder by its address, so a page is shown under its
  // real path: a link's name makes no page inside or outside.
  if (const QUrl real = RealAddress(url); real != url) {
    QMetaObject::invokeMethod(this, [this, real] { load(real); }, Qt::QueuedConnection);
    return false;
  }
  // A new document (the browser asks for no navigation within one): the old one's objects
  // go. The document on screen keeps its bridge, also when the new one never comes (a
  // download, a stop).
  objects_->PageLeaving();
  return true;
}

}  // namespace platform
