// Page script in the real browser: a page of the program's html folder creates the
// bridge and test objects by ProgID and calls them by name; any other page has no way in.
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <dlfcn.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "activation.h"
#include "object_safety.h"
#include "page_objects.h"
#include "page_test_object.h"
#include "script_bridge_page.h"
#include "test_session.h"

namespace {

constexpr int Timeout = 15000;

std::string Json(const QJsonValue& value) {
  return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString();
}

// Stands in for the desktop's browser.
class DesktopBrowser : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened.append(url); }
};

// Web pages on a loopback address: a path set is served with its own head, any other as a
// plain page; never from the browser's cache. While held, what is asked waits for its answer.
class LoopbackWebServer {
 public:
  LoopbackWebServer() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          socket->setProperty("asked", socket->property("asked").toByteArray() + socket->readAll());
          if (!socket->property("asked").toByteArray().contains("\r\n\r\n")) return;
          if (held_)
            waiting_.append(socket);
          else
            Answer(socket);
        });
      }
    });
  }
  QUrl Page(const QString& path = "/web.html") const {
    return QUrl(QString("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }
  void Set(const QString& path, const QByteArray& head) { heads_[path.toUtf8()] = head; }
  void Hold(bool held) {
    held_ = held;
    if (!held)
      for (const QPointer<QTcpSocket>& socket : std::exchange(waiting_, {}))
        if (socket) Answer(socket);
  }

 private:
  void Answer(QTcpSocket* socket) {
    const QByteArray asked = socket->property("asked").toByteArray();
    const QByteArray path = asked.mid(asked.indexOf(' ') + 1, asked.indexOf(' ', asked.indexOf(' ') + 1) - asked.indexOf(' ') - 1);
    const QByteArray page = "<!DOCTYPE html><html><head>" + heads_.value(path) + "</head><body><p>web</p></body></html>";
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nConnection: close\r\n"
                  "Content-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QMap<QByteArray, QByteArray> heads_;
  bool held_ = false;
  QList<QPointer<QTcpSocket>> waiting_;
};

class PageScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new QTemporaryDir;
    ::setenv("ZARN_REGISTRY_DIR", registry_->path().toLocal8Bit().constData(), 1);
    void* pindral = ::dlopen(PINDRAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pindral, nullptr) << ::dlerror();
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(::dlsym(pindral, "DllRegisterServer"))(), S_OK);
    testObjects_ = ::dlopen(PAGE_TEST_OBJECT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(testObjects_, nullptr) << ::dlerror();
    for (auto [clsid, progId] : {std::pair{CLSID_PageTestObject, PageTestObjectProgId},
                                 std::pair{CLSID_UnsafeTestObject, UnsafeTestObjectProgId}})
      ASSERT_EQ(platform::RegisterInprocServerClass({clsid, "Test Object", std::string(progId) + ".1", progId, GUID{},
                                                     GUID{}, false},
                                                    PAGE_TEST_OBJECT_LIBRARY, "apartment"),
                S_OK);
    ASSERT_EQ(platform::RegisterImplementedCategories(CLSID_PageTestObject, {CATID_SafeForScripting}), S_OK);
  }
  static void TearDownTestSuite() {
    ::unsetenv("ZARN_REGISTRY_DIR");
    delete registry_;
  }

  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    ASSERT_TRUE(QDir(root_.path()).mkdir("html"));
    html_ = root_.path() + "/html";
    WriteFile(html_ + "/page.html");
    WriteFile(html_ + "/other.html");
    WriteFile(root_.path() + "/outside.html");
    web_.Set("/web.html", "<script>window.grabbed = typeof qt !== 'undefined' && qt.webChannelTransport;</script>");
    page_ = new platform::ScriptBridgePage(html_, &view_);
    QObject::connect(page_, &QWebEnginePage::loadStarted, [this] { ++started_; });
    view_.setPage(page_);
    view_.resize(400, 300);
    view_.show();
  }

  static void WriteFile(const QString& path, const QByteArray& head = {}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<!DOCTYPE html><html><head>" + head + "</head><body><p>page</p></body></html>");
  }

  // The pipe opened for writing, once the browser reads it, so that its page loads until the
  // descriptor is closed; -1 while nobody reads it. Never waits: a writer's open blocks until a
  // reader comes, and the browser's reader may need this thread first.
  static int Writer(const QString& pipe) { return ::open(pipe.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

  // Nothing an outside document can do with a transport reaches an object.
  static bool Refused(const QString& answer) {
    return answer == "no transport" || answer == "no answer" || answer.contains("Permission denied");
  }

  bool Load(const QString& path) {
    return Navigate([&] { page_->load(QUrl::fromLocalFile(path)); });
  }

  // Starts a navigation and waits for it to end: whether it showed a page.
  bool Navigate(const std::function<void()>& start) {
    bool ok = false, done = false;
    auto connection = QObject::connect(page_, &QWebEnginePage::loadFinished, [&](bool success) {
      ok = success;
      done = true;
    });
    start();
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < Timeout) QTest::qWait(10);
    QObject::disconnect(connection);
    return ok;
  }

  // Runs the body of an async function in the page: {"value": ...} or {"error", "number"}.
  QJsonObject Run(const QString& body) {
    page_->runJavaScript(
        "window.__answer = undefined; (async () => {" + body +
        "})().then(v => window.__answer = JSON.stringify({value: v === undefined ? null : v}),"
        "          e => window.__answer = JSON.stringify({error: String(e && e.message), number: e && e.number}));");
    return Answer();
  }

  QJsonObject Answer() {
    QElapsedTimer timer;
    timer.start();
    QString answer;
    while (answer.isEmpty() && timer.elapsed() < Timeout) {
      // Held by the callback too: a read answered after the time is up lands here, not in a
      // frame that has gone.
      auto read = std::make_shared<std::optional<QString>>();
      page_->runJavaScript("window.__answer", [read](const QVariant& v) { *read = v.toString(); });
      while (!*read && timer.elapsed() < Timeout) QTest::qWait(5);
      if (*read) answer = **read;
    }
    return QJsonDocument::fromJson(answer.toUtf8()).object();
  }

  // What a document that does not use our script gets from the transport it found, or grabbed
  // as it started (window.grabbed): "no transport", "no answer", or the answer to creating an
  // object.
  QString TryTheTransport() {
    QFile client(":/qtwebchannel/qwebchannel.js");
    if (client.open(QIODevice::ReadOnly)) page_->runJavaScript(QString::fromUtf8(client.readAll()));
    QJsonObject answer = Run(R"(
      const transport = window.grabbed || (typeof qt !== 'undefined' && qt.webChannelTransport);
      if (!transport) return 'no transport';
      const objects = new Promise(r => new QWebChannel(transport, c => r(c.objects.zarnPageObjects)));
      const answer = objects.then(o => new Promise(r => {
        o.reply.connect((document, call, a) => { if (call === 7) r(a); });
        o.create('probe', 7, 'ZarnTest.PageObject');
      }));
      return JSON.stringify(await Promise.race([answer, new Promise(r => setTimeout(r, 1000, 'no answer'))]));)");
    return answer.value("value").toString();
  }

  // What a document that does not use our script hears when it hands the relay a port of its
  // own, as page_objects.js does, and asks through it: "no answer", or what came back. The
  // host heard nothing either when its document on screen is not the one this names.
  QString TryTheRelay() {
    QJsonObject answer = Run(R"(
      const link = new MessageChannel();
      const heard = new Promise(r => link.port1.onmessage = event => r(String(event.data)));
      window.postMessage('zarn-page-objects', '*', [link.port2]);
      for (const message of [['hello', ['probe']], ['create', ['probe', 7, 'ZarnTest.PageObject']]])
        link.port1.postMessage(JSON.stringify({method: message[0], message: message[1]}));
      return await Promise.race([heard, new Promise(r => setTimeout(r, 1000, 'no answer'))]);)");
    EXPECT_NE(page_->Objects().Document(), "probe");
    return answer.value("value").toString();
  }

  // An object the page's script made, which the test then calls as the channel delivers
  // calls; their answers land in answers_.
  int ObjectForDirectCalls() {
    const int id = Run("return (await new ActiveXObject('ZarnTest.PageObject')).__zarnObject;").value("value").toInt();
    QObject::connect(&page_->Objects(), &platform::PageObjects::reply,
                     [this](const QString&, int call, const QVariantMap& answer) { answers_[call] = answer; });
    return id;
  }

  // Waits for the page to show url, loaded: whether it did.
  bool Shows(const QUrl& url) {
    return QTest::qWaitFor([&] { return page_->url() == url && Run("return document.readyState;").value("value") == "complete"; },
                           Timeout);
  }

  // Whether the turn of what was asked of the objects before has come and gone: queued behind it.
  bool TheirTurnCame() {
    bool turn = false;
    QMetaObject::invokeMethod(&page_->Objects(), [&] { turn = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return turn; }, Timeout);
  }

  static int Alive() { return reinterpret_cast<int (*)()>(::dlsym(testObjects_, "PageTestObjectsAlive"))(); }
  static int Made() { return reinterpret_cast<int (*)()>(::dlsym(testObjects_, "PageTestObjectsMade"))(); }
  // The test objects' members run since the last time, in the order they ran.
  static std::string Seen() {
    return reinterpret_cast<const char* (*)()>(::dlsym(testObjects_, "PageTestObjectsSeen"))();
  }

  // Runs the steps while a test object's call keeps the window's loop running, once it has begun:
  // polled from inside that loop, as the call's own wait runs it.
  class WhileCallRuns {
   public:
    WhileCallRuns(const char* member, std::function<void()> steps) {
      QObject::connect(&poll_, &QTimer::timeout, [this, member, steps = std::move(steps)] {
        seen_ += Seen();
        if (seen_.find(member) == std::string::npos) return;
        poll_.stop();
        steps();
      });
      poll_.start(5);
    }

   private:
    QTimer poll_;
    std::string seen_;
  };

  static inline QTemporaryDir* registry_ = nullptr;
  static inline void* testObjects_ = nullptr;
  QTemporaryDir root_;
  QString html_;
  QWebEngineView view_;
  LoopbackWebServer web_;  // what the program or the history may show outside the folder
  platform::ScriptBridgePage* page_ = nullptr;
  std::map<int, QVariantMap> answers_;
  int started_ = 0;  // navigations the page started
};


TEST_F(PageScriptTest, APageOfTheFolderReachesTheSessionThroughTheBridge) {
  TestSession session;
  {
    TestMainWindow window("TMainForm", &session);
    ASSERT_TRUE(Load(html_ + "/page.html"));
    EXPECT_TRUE(page_->HasBridge());
    QJsonObject answer = Run(R"(
      const pindral = await new ActiveXObject("Pindral.WebPindral");
      const session = await pindral.session;
      return [await pindral.Info, await pindral.INFO, await session.SerialNumber, await session.serialnumber];)");
    EXPECT_EQ(Json(answer.value("value")),
              R"(["WebPindral for the ZARN Reader","WebPindral for the ZARN Reader",1234,1234])")
        << Json(answer);
    EXPECT_EQ(window.asked, 1);
    EXPECT_EQ(session.refs, 2u);  // the bridge's and the page's
    EXPECT_EQ(Run("return await (await new ActiveXObject('Pindral.WebPindral')).Nothing;").value("number").toInt(),
              DISP_E_UNKNOWNNAME);

    // Reloading releases what the page held: the bridges and their sessions.
    page_->triggerAction(QWebEnginePage::Reload);
    QElapsedTimer timer;
    timer.start();
    while (session.refs != 0 && timer.elapsed() < Timeout) QTest::qWait(10);
    EXPECT_EQ(session.refs, 0u);
    EXPECT_EQ(page_->Objects().ObjectCount(), 0);
  }
}

TEST_F(PageScriptTest, ObjectsAreCalledByNameWithConvertedValuesAndFailuresThrowTheirCode) {
  ASSERT_TRUE(Load(html_ + "/page.html"));
  QJsonObject answer = Run(R"(
    const o = await new ActiveXObject("ZarnTest.PageObject");
    o.name = "Wäge €5";
    const child = await o.CHILD;
    child.Name = "child";
    return [await o.Name, await o.add(2, 3), await o.Byte(255), await o.Sited, await o.describe(child),
            await child.Name];)");
  EXPECT_EQ(Json(answer.value("value")), R"(["Wäge €5",5,255,true,"other is child","child"])") << Json(answer);

  struct Case {
    const char* script;
    HRESULT number;
    const char* message;
  };
  for (Case c : {Case{"o.Fail()", PageTestFailure, PageTestFailureText},
                 Case{"o.Byte(256)", DISP_E_OVERFLOW, "Overflow: Byte"},
                 Case{"o.Byte(-1)", DISP_E_OVERFLOW, "Overflow: Byte"},
                 Case{"o.Add(2147483648, 0)", DISP_E_OVERFLOW, "Overflow: Add"},
                 Case{"o.Add(1)", DISP_E_BADPARAMCOUNT, "Add failed (0x8002000E)"},
                 Case{"o.Missing", DISP_E_UNKNOWNNAME, "Object doesn't support this property or method: Missing"},
                 Case{"new ActiveXObject('ZarnTest.UnsafeObject')", HRESULT(0x800A01ADu),
                      "Automation server can't create object: ZarnTest.UnsafeObject (not safe for scripting)"},
                 Case{"new ActiveXObject('ZarnTest.Nothing')", REGDB_E_CLASSNOTREG,
                      "Automation server can't create object: ZarnTest.Nothing"}}) {
    SCOPED_TRACE(c.script);
    answer = Run(QString("const o = await new ActiveXObject('ZarnTest.PageObject'); return await %1;").arg(c.script));
    EXPECT_EQ(answer.value("number").toInt(), c.number);
    EXPECT_EQ(answer.value("error").toString().toStdString(), c.message);
  }
  // The unsafe class was refused before any object of it was made.
  EXPECT_TRUE(Load(html_ + "/other.html"));
  EXPECT_EQ(Alive(), 0);
}

TEST_F(PageScriptTest, AFailedPropertyWriteRejectsTheNextUseOfItsObjectInsteadOfRunningIt) {
  struct Case {
    const char* write;
    HRESULT number;
    const char* message;
  };
  for (Case c : {Case{"o.Add = 1", DISP_E_MEMBERNOTFOUND, "Add failed (0x80020003)"},  // a method
                 Case{"o.Child = 1", DISP_E_MEMBERNOTFOUND, "Child failed (0x80020003)"},  // read-only
                 Case{"o.Missing = 1", DISP_E_UNKNOWNNAME, "Object doesn't support this property or method: Missing"}}) {
    SCOPED_TRACE(c.write);
    ASSERT_TRUE(Load(html_ + "/page.html"));  // no objects left from the case before
    // A write after the failed one still goes out; the next use (a read that would make a
    // child) rejects and does not run; the use after it answers as usual.
    QJsonObject answer = Run(QString(R"(
      const logged = [];
      console.error = (...parts) => logged.push(parts.join(' '));
      const o = window.o = await new ActiveXObject('ZarnTest.PageObject');
      o.Name = 'before';
      %1;
      o.Name = 'after';
      let thrown = null;
      try { await o.Child; } catch (e) { thrown = e; }
      return {number: thrown && thrown.number, message: thrown && thrown.message, name: await o.Name, logged};)")
                                 .arg(c.write));
    QJsonObject value = answer.value("value").toObject();
    EXPECT_EQ(value.value("number").toInt(), c.number) << Json(answer);
    EXPECT_EQ(value.value("message").toString().toStdString(), c.message);
    EXPECT_EQ(value.value("name").toString(), "after");
    // Also told on the console, for a page that never uses the object again.
    EXPECT_EQ(Json(value.value("logged")), Json(QJsonArray{QString("A property write failed: ") + c.message}));
    EXPECT_EQ(Alive(), 1);  // no child was made
  }

  // Thrown once, and only by its own object: another object's call meanwhile answers, and the
  // object's call after the one that threw runs.
  ASSERT_TRUE(Load(html_ + "/page.html"));
  QJsonObject answer = Run(R"(
    console.error = () => {};
    const o = await new ActiveXObject('ZarnTest.PageObject');
    const other = await new ActiveXObject('ZarnTest.PageObject');
    o.Add = 1;
    const fine = await other.Add(1, 1);
    const failed = await o.Add(2, 2).then(() => 'no error', e => e.number);
    return [fine, failed, await o.Add(3, 3)];)");
  EXPECT_EQ(Json(answer.value("value")), "[2," + std::to_string(DISP_E_MEMBERNOTFOUND) + ",6]") << Json(answer);
}

// Whatever waits for a write's answer, the host runs reads, calls and writes in the order the
// page made them, across objects too; a write's failure is thrown by the first use after it.
TEST_F(PageScriptTest, TheHostSeesReadsCallsAndWritesInTheOrderThePageMadeThem) {
  struct Case {
    const char* script;
    const char* value;
    const char* seen;
  };
  for (Case c : {
           // A call between two writes sees the first.
           Case{"o.Name = 'a'; const d = o.Describe(o); o.Name = 'b'; return [await d, await o.Name];",
                R"(["other is a","b"])", "Name=a Describe Name Name=b Name"},
           // A read is made where it is named, though script calls its then after the code that follows.
           Case{"o.Name = 'a'; const read = (async () => await o.Name)(); o.Name = 'b'; return [await read, await o.Name];",
                R"(["a","b"])", "Name=a Name Name=b Name"},
           // Not read by the end of its task, it gives its place up to what came after it.
           Case{"const later = o.Name; o.Name = 'a'; await new Promise(r => setTimeout(r, 50)); return await later;",
                R"("a")", "Name=a Name"},
           // A call waiting for a write (one that keeps the loop running) runs before the write
           // made after it, whose failure only the use after that write throws.
           Case{"o.Delay = 300; const sum = o.Add(1, 2); o.Delay = -1;"
                "return [await sum, await o.Name.then(() => 'ran', e => e.message)];",
                R"*([3,"Delay failed (0x80070057)"])*", "Delay=300 Add Delay=-1"},
           // Another object's call that reads this one comes after this one's writes.
           Case{"const child = await o.Child; child.Name = 'a'; child.Add(1, 1); child.Name = 'b';"
                "return await o.Describe(child);",
                R"("other is b")", "Child Name=a Add Name=b Describe Name"}}) {
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(Load(html_ + "/page.html"));
    Seen();
    QJsonObject answer = Run(QString("console.error = () => {}; const o = await new ActiveXObject('ZarnTest.PageObject');") +
                             c.script);
    EXPECT_EQ(Json(answer.value("value")), c.value) << Json(answer);
    EXPECT_EQ(Seen(), c.seen);
  }
}

// A value the host cannot take fails its own request at once, a write where it is written,
// and every request of the page after it is answered as usual, in its order.
TEST_F(PageScriptTest, ARequestWithAValueTheHostCannotTakeFailsAloneAndAtOnce) {
  const std::string takes = "; it takes a finite number, a string, a boolean, null or an automation object";
  struct Case {
    const char* script;
    std::string message;
  };
  for (const Case& c : {Case{"o.Add(1n, 2)", "argument 1 of Add cannot be a BigInt"},
                        Case{"o.Describe([o])", "argument 1 of Describe cannot be an array"},
                        Case{"o.Add(1, (() => { const c = {}; c.c = c; return c; })())",
                             "argument 2 of Add cannot be an object"},
                        Case{"o.Add(() => 1, 2)", "argument 1 of Add cannot be a function"},
                        Case{"o.Name = () => 1", "Name cannot be a function"},
                        Case{"o.Name = 5n", "Name cannot be a BigInt"}}) {
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(Load(html_ + "/page.html"));
    Seen();
    QJsonObject answer = Run(QString(R"(
      const o = await new ActiveXObject('ZarnTest.PageObject');
      o.Name = 'a';
      const sum = o.Add(1, 2);
      let thrown = null, settled = false;
      try { const faulty = %1; setTimeout(() => settled = 'late'); await faulty; } catch (e) { thrown = e; }
      settled = settled || 'at once';
      o.Name = 'b';
      return [thrown && thrown.number, thrown && thrown.message, settled, await sum, await o.Name,
              await o.Describe(o)];)")
                                 .arg(c.script));
    EXPECT_EQ(Json(answer.value("value")),
              Json(QJsonArray{int(DISP_E_TYPEMISMATCH), QString::fromStdString("Type mismatch: " + c.message + takes),
                              "at once", 3, "b", "other is b"}))
        << Json(answer);
    EXPECT_EQ(Seen(), "Name=a Add Name=b Name Describe Name");
  }
}

// Whatever a page hands over or hooks, and however a navigation ends, every request of the
// document on screen is answered, and only to it: a value the host cannot take is refused, a
// throwing console hook harms nothing, a navigation that never commits (a stopped reload, a
// download outside the folder) ends the calls under way with E_ABORT and leaves the page its
// bridge, and a request the old document sends as it goes leaves nothing behind.
TEST_F(PageScriptTest, EveryRequestOfTheDocumentOnScreenIsAnsweredAndOnlyToIt) {
  const QString page = html_ + "/page.html";
  const QString takes = "; it takes a finite number, a string, a boolean, null or an automation object";
  const auto mismatch = [&](const QString& what) { return QJsonArray{int(DISP_E_TYPEMISMATCH), "Type mismatch: " + what + takes}; };
  const QString outcome = ".then(() => 'answered', e => [e.number, e.message])";
  // A call under way as the page leaves is answered: with its value, or ended with E_ABORT
  // when it had not run by the time the objects went.
  const QString settled = QString(".then(() => 'settled', e => e.number === %1 && /^The call was ended: the page started to "
                                  "leave and released its objects$/.test(e.message) ? 'settled' : [e.number, e.message])")
                              .arg(int(E_ABORT));
  const QString thenANewObject = "return [await window.result, await (await new ActiveXObject('ZarnTest.PageObject')).Add(1, 1)];";
  // A file that never arrives while the test holds it so: the navigation to it waits.
  const auto never = [](const QString& path) {
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
  };
  // Once the navigation the page asked for has started.
  int started = 0;
  const auto stop = [&](const std::function<void()>& release) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return started_ > started; }, Timeout));
    EXPECT_FALSE(Navigate([&] { page_->triggerAction(QWebEnginePage::Stop); }));
    release();
  };
  const auto arrives = [&](const QString& path) {
    if (const int writer = Writer(path); writer >= 0) ::close(writer);  // lets a reader of the file go
    ASSERT_TRUE(QFile::remove(path));
    WriteFile(path);
  };
  // The page leaves by its own script once its Wait runs: that call is under way as it does.
  std::unique_ptr<WhileCallRuns> leaving;
  const auto leaveDuringWait = [&](const QString& script) {
    Seen();
    leaving = std::make_unique<WhileCallRuns>("Wait", [this, script] { page_->runJavaScript(script); });
  };
  struct Case {
    const char* name;
    std::function<void()> before;  // the page is on screen
    QString start;                 // run with window.o made
    std::function<void()> after;   // then
    QString then;                  // its value is compared
    QJsonValue expected;
  };
  const Case cases[] = {
      {"NaN", nullptr, "", nullptr, "return await o.Add(NaN, 1)" + outcome, mismatch("argument 1 of Add cannot be NaN")},
      {"Infinity", nullptr, "", nullptr,
       "try { o.Name = Infinity; } catch (e) { return [e.number, e.message]; } return 'written';",
       mismatch("Name cannot be Infinity")},
      {"-Infinity", nullptr, "", nullptr, "return await o.Describe(-Infinity)" + outcome,
       mismatch("argument 1 of Describe cannot be -Infinity")},
      {"a throwing getter", nullptr, "", nullptr,
       "return await o.Describe({get __zarnObject() { throw new Error('getter'); }})" + outcome,
       mismatch("argument 1 of Describe cannot be an object")},
      {"a throwing proxy trap", nullptr, "", nullptr,
       "return await o.Add(1, new Proxy({}, {get() { throw new Error('trap'); }}))" + outcome,
       mismatch("argument 2 of Add cannot be an object")},
      {"a throwing hook after a failed write", nullptr, "", nullptr,
       "console.error = () => { throw new Error('hook'); }; o.Child = 1;"
       "return [await o.Name.then(() => 'ran', e => e.message), await o.Add(1, 2)];",
       QJsonArray{"Child failed (0x80020003)", 3}},
      // The reload keeps the address, so only the document can tell it stayed.
      {"a stopped reload with a call running",
       [&] {
         never(page);
         leaveDuringWait("location.reload();");
       },
       "window.result = o.Wait(1500)" + settled + ";", [&] { stop([&] { arrives(page); }); },
       thenANewObject,
       QJsonArray{"settled", 2}},
      {"a reload with a request of the old document arriving late", nullptr,
       "window.addEventListener('pagehide', () => new ActiveXObject('ZarnTest.PageObject'));",
       [&] { EXPECT_TRUE(Navigate([&] { page_->triggerAction(QWebEnginePage::Reload); })); },
       "return await (await new ActiveXObject('ZarnTest.PageObject')).Add(1, 1);",
       2},
      {"a stay after a navigation outside",
       [&] {
         ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
         ASSERT_TRUE(Load(page));
         web_.Hold(true);
         leaveDuringWait("history.back();");
       },
       "window.result = o.Wait(1000)" + settled + ";", [&] { stop([&] { web_.Hold(false); }); }, thenANewObject,
       QJsonArray{"settled", 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Load(page));
    if (c.before) c.before();
    started = started_;
    ASSERT_EQ(Run("window.o = await new ActiveXObject('ZarnTest.PageObject');" + c.start + "return 1;")
                  .value("value").toInt(), 1);
    if (c.after) c.after();
    EXPECT_EQ(page_->url(), QUrl::fromLocalFile(page));
    EXPECT_TRUE(page_->HasBridge());
    QJsonObject answer = Run("const o = window.o;" + c.then);
    EXPECT_EQ(Json(answer.value("value")), Json(c.expected)) << Json(answer);
    // Only what the document on screen holds is alive.
    EXPECT_EQ(Alive(), 1);
    EXPECT_EQ(page_->Objects().ObjectCount(), 1);
  }
}

// The browser may start a navigation between a request's arrival and its turn: its answer is
// dropped with the page. When the navigation never commits (here a download), the page is
// still on screen, so that answer comes after all, and so does one of a call still running.
TEST_F(PageScriptTest, APageThatStaysAfterANavigationThatNeverCommittedHasEveryCallAnswered) {
  {
    QFile data(html_ + "/data.bin");
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(QByteArray(100, '\0'));
  }
  ASSERT_TRUE(Load(html_ + "/page.html"));
  const int id = ObjectForDirectCalls();
  ASSERT_GT(id, 0);
  platform::PageObjects& objects = page_->Objects();
  // A call that keeps the loop running; inside it, a call arrives just before the navigation
  // starts and takes its turn after it.
  const QString document = objects.Document();
  objects.invoke(document, 1001, id, "Wait", {600});
  QTimer::singleShot(100, &objects, [&] {
    objects.invoke(document, 1002, id, "Add", {2, 3});
    objects.PageLeaving();
  });
  QTimer::singleShot(300, page_, [this] { page_->load(QUrl::fromLocalFile(html_ + "/data.bin")); });
  QElapsedTimer timer;
  timer.start();
  while ((!answers_.count(1001) || !answers_.count(1002)) && timer.elapsed() < Timeout) QTest::qWait(10);
  EXPECT_EQ(page_->url(), QUrl::fromLocalFile(html_ + "/page.html"));
  // One asked before the navigation started but arriving after it is ended alike.
  objects.invoke(document, 1003, id, "Add", {2, 3});
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers_.count(1003) != 0; }, Timeout));
  for (int call : {1001, 1002, 1003}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(answers_[call].value("error").toMap().value("number").toInt(), E_ABORT);
    EXPECT_EQ(answers_[call].value("error").toMap().value("message").toString(),
              "The call was ended: the page started to leave and released its objects");
  }
  // It goes on with objects of its own.
  EXPECT_EQ(Run("return (await new ActiveXObject('ZarnTest.PageObject')).Add(1, 1);").value("value").toInt(), 2);
}

TEST_F(PageScriptTest, AnswersDueToAPageThatWentAreDroppedAndTheirObjectsReleased) {
  ASSERT_TRUE(Load(html_ + "/page.html"));
  ASSERT_EQ(Run("window.o = await new ActiveXObject('ZarnTest.PageObject'); return 1;").value("value").toInt(), 1);
  ASSERT_EQ(Alive(), 1);
  // The call keeps the loop running for a while; the page goes meanwhile. The call ends after
  // the new page has shown, with an object made for the page that went.
  bool loaded = false;
  auto connection = QObject::connect(page_, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
  const int made = Made();
  Seen();
  page_->runJavaScript("window.o.Wait(1500).then(late => { window.late = late; });");
  WhileCallRuns goes("Wait", [this] { page_->load(QUrl::fromLocalFile(html_ + "/other.html")); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return loaded && Made() > made; }, Timeout));
  QObject::disconnect(connection);
  QJsonObject answer = Run("const o = await new ActiveXObject('ZarnTest.PageObject'); return await o.Add(20, 22);");
  EXPECT_EQ(answer.value("value").toInt(), 42);
  EXPECT_EQ(Run("return typeof window.late;").value("value").toString(), "undefined");
  EXPECT_EQ(page_->Objects().ObjectCount(), 1);  // this page's object, not the late one
  ASSERT_TRUE(Load(html_ + "/page.html"));
  EXPECT_EQ(Alive(), 0);
}

TEST_F(PageScriptTest, TheBrowserClosingDuringACallLeavesNothingBehind) {
  ASSERT_TRUE(Load(html_ + "/page.html"));
  ASSERT_EQ(Run("window.o = await new ActiveXObject('ZarnTest.PageObject'); return 1;").value("value").toInt(), 1);
  ASSERT_EQ(Alive(), 1);
  // Goes while the call keeps the loop running.
  Seen();
  page_->runJavaScript("window.o.Wait(800);");
  WhileCallRuns closes("Wait", [this] { delete std::exchange(page_, nullptr); });
  QElapsedTimer timer;
  timer.start();
  while (Alive() != 0 && timer.elapsed() < Timeout) QTest::qWait(10);
  EXPECT_EQ(Alive(), 0);
  EXPECT_EQ(page_, nullptr);
}

// Every local page has the same origin, so no local file outside the folder is shown, however
// the program asks for it: the page of the folder stays, with its bridge. A web page has its
// own origin, and no bridge.
TEST_F(PageScriptTest, NoLocalFileOutsideTheFolderIsShown) {
  TestSession session;
  TestMainWindow window("TMainForm", &session);
  // Inside by its name, outside by where it really is.
  ASSERT_TRUE(QFile::link(root_.path() + "/outside.html", html_ + "/link.html"));
  ASSERT_TRUE(Load(html_ + "/page.html"));
  ASSERT_EQ(Run("window.o = await new ActiveXObject('ZarnTest.PageObject'); return 1;").value("value").toInt(), 1);
  for (const QString& path : {root_.path() + "/outside.html", html_ + "/link.html", html_ + "/../outside.html", root_.path()}) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_FALSE(Load(path));
    EXPECT_EQ(page_->url(), QUrl::fromLocalFile(html_ + "/page.html"));
    EXPECT_TRUE(page_->HasBridge());
    EXPECT_EQ(Run("return await window.o.Add(1, 1);").value("value").toInt(), 2);
  }
  // One that is not there shows the browser's error page, with no bridge.
  EXPECT_FALSE(Load(root_.path() + "/missing.html"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Run("return location.protocol;").value("value") == "chrome-error:"; }, Timeout));
  EXPECT_FALSE(page_->HasBridge());
  EXPECT_EQ(Json(Run("return [typeof ActiveXObject, typeof qt];").value("value")), R"(["undefined","undefined"])");

  ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
  EXPECT_FALSE(page_->HasBridge());
  QJsonObject answer = Run("return [typeof ActiveXObject, typeof qt === 'undefined' ? 'none' : typeof qt.webChannelTransport];");
  EXPECT_EQ(Json(answer.value("value")), R"(["undefined","none"])") << Json(answer);
  EXPECT_EQ(TryTheTransport().toStdString(), "no transport");
  EXPECT_EQ(TryTheRelay().toStdString(), "no answer");
  EXPECT_EQ(window.asked, 0);
  EXPECT_EQ(session.refs, 0u);
  // A page of the folder again has it.
  ASSERT_TRUE(Load(html_ + "/other.html"));
  EXPECT_EQ(Run("return (await new ActiveXObject('ZarnTest.PageObject')).add(1, 1);").value("value").toInt(), 2);
}

TEST_F(PageScriptTest, LinksToTheOutsideOpenInTheDesktopsBrowser) {
  DesktopBrowser browser;
  QDesktopServices::setUrlHandler("https", &browser, "open");
  ASSERT_TRUE(Load(html_ + "/page.html"));
  // The last asks for a new window.
  Run("for (const href of ['https://example.org/help', 'https://example.org/other', 'https://example.org/new']) {"
      " const a = document.createElement('a'); a.href = href; a.target = href.endsWith('new') ? '_blank' : '';"
      " document.body.appendChild(a); a.click(); }");
  QElapsedTimer timer;
  timer.start();
  while (browser.opened.size() < 3 && timer.elapsed() < Timeout) QTest::qWait(10);
  // So does a form sent outside and an address set by script.
  Run("const f = document.createElement('form'); f.action = 'https://example.org/form'; f.method = 'post';"
      " document.body.appendChild(f); f.submit();");
  timer.restart();
  while (browser.opened.size() < 4 && timer.elapsed() < Timeout) QTest::qWait(10);
  Run("location.href = 'https://example.org/script';");
  timer.restart();
  while (browser.opened.size() < 5 && timer.elapsed() < Timeout) QTest::qWait(10);
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(browser.opened,
            QList<QUrl>({QUrl("https://example.org/help"), QUrl("https://example.org/other"),
                         QUrl("https://example.org/new"), QUrl("https://example.org/form"),
                         QUrl("https://example.org/script")}));
  EXPECT_EQ(page_->url(), QUrl::fromLocalFile(html_ + "/page.html"));
  EXPECT_TRUE(page_->HasBridge());

  // A page of the folder asked for in a new window shows here.
  Run("const a = document.createElement('a'); a.href = 'other.html'; a.target = '_blank';"
      " document.body.appendChild(a); a.click();");
  timer.restart();
  while (page_->url() != QUrl::fromLocalFile(html_ + "/other.html") && timer.elapsed() < Timeout) QTest::qWait(10);
  EXPECT_EQ(page_->url(), QUrl::fromLocalFile(html_ + "/other.html"));
  EXPECT_TRUE(page_->HasBridge());
}

// The desktop hands a local file or an unknown scheme to whatever application claims it:
// only web and mail addresses go out, anything else goes nowhere. Clicked for real, since
// the browser passes on a scheme it does not know only from a person's click.
TEST_F(PageScriptTest, OnlyWebAndMailAddressesLeaveForTheDesktop) {
  DesktopBrowser browser;
  const QStringList schemes{"http", "https", "mailto", "file", "foo", "ftp"};
  for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &browser, "open");
  ASSERT_TRUE(Load(html_ + "/page.html"));
  const QString outside = QUrl::fromLocalFile(root_.path() + "/outside.html").toString();
  const std::pair<QString, bool> addresses[] = {
      {"https://example.org/help", true}, {"http://example.org/plain", true},
      {"mailto:someone@example.org", true}, {"file:///etc/passwd", false},
      {outside, false}, {"foo:bar", false}, {"ftp://example.org/file", false}};
  // A link over the whole page, in the page's window or a new one, or an address set by script.
  const auto click = [&](const QString& href, const QString& target) {
    Run("document.body.innerHTML = ''; window.clicked = false; const a = document.createElement('a');"
        " a.href = '" + href + "'; a.target = '" + target + "'; a.textContent = 'go';"
        " a.style = 'position: fixed; left: 0; top: 0; right: 0; bottom: 0; display: block';"
        " a.onclick = () => window.clicked = true; document.body.appendChild(a);");
    QTest::mouseClick(view_.focusProxy(), Qt::LeftButton, {}, QPoint(200, 150));
    QElapsedTimer timer;
    timer.start();
    while (!Run("return window.clicked;").value("value").toBool() && timer.elapsed() < Timeout) QTest::qWait(10);
  };
  const std::function<void(const QString&)> ways[] = {
      [&](const QString& href) { click(href, ""); },
      [&](const QString& href) { click(href, "_blank"); },
      [&](const QString& href) { Run("location.href = '" + href + "';"); }};
  const QString last = "https://example.org/last";
  for (const auto& way : ways) {
    for (const auto& [address, out] : addresses) {
      // Without a click the browser itself keeps a scheme it does not know from the page.
      if (&way == &ways[2] && !address.startsWith("http") && !address.startsWith("file")) continue;
      SCOPED_TRACE(QString("way %1: %2").arg(&way - ways).arg(address).toStdString());
      browser.opened.clear();
      way(address);
      // A web address after it, and a while for a scheme the browser hands on later.
      Run("location.href = '" + last + "';");
      QStringList expected{last};
      if (out) expected.append(address);
      expected.sort();
      const auto opened = [&] {
        QStringList urls;
        for (const QUrl& url : browser.opened) urls.append(url.toString());
        urls.sort();
        return urls.join(' ').toStdString();
      };
      QElapsedTimer timer;
      timer.start();
      while (browser.opened.size() < expected.size() && timer.elapsed() < Timeout) QTest::qWait(10);
      QTest::qWait(200);
      EXPECT_EQ(opened(), expected.join(' ').toStdString());
      EXPECT_EQ(page_->url(), QUrl::fromLocalFile(html_ + "/page.html"));
    }
  }
  for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
  EXPECT_TRUE(page_->HasBridge());
}

TEST_F(PageScriptTest, AnOutsideDocumentStillOnScreenGetsNothingWhileAPageOfTheFolderLoads) {
  // Pending until written to: the outside document stays on screen meanwhile.
  const QString slow = html_ + "/slow.html";
  ASSERT_EQ(::mkfifo(slow.toLocal8Bit().constData(), 0600), 0);
  ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
  page_->load(QUrl::fromLocalFile(slow));
  int writer = -1;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (writer = Writer(slow)) >= 0; }, Timeout));
  const QString answer = TryTheTransport();
  EXPECT_TRUE(Refused(answer)) << answer.toStdString();
  EXPECT_EQ(Alive(), 0);

  // Let it end (a pipe is no page it shows).
  {
    bool done = false;
    auto connection = QObject::connect(page_, &QWebEnginePage::loadFinished, [&] { done = true; });
    ::close(writer);
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < Timeout) QTest::qWait(10);
    QObject::disconnect(connection);
  }
  EXPECT_EQ(Alive(), 0);

  // A page of the folder coming after an outside one uses the bridge from its first script on.
  {
    QFile first(html_ + "/first.html");
    ASSERT_TRUE(first.open(QIODevice::WriteOnly));
    first.write("<!DOCTYPE html><html><body><script>"
                "window.made = new ActiveXObject('ZarnTest.PageObject').then(o => o.Add(1, 2));</script></body></html>");
  }
  ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
  ASSERT_TRUE(Load(html_ + "/first.html"));
  EXPECT_EQ(Json(Run("return await window.made;").value("value")), "3");
  EXPECT_TRUE(page_->HasBridge());

  // A page of the folder that never shows (a download) leaves the outside document without it.
  {
    QFile data(html_ + "/data.bin");
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(QByteArray(100, '\0'));
  }
  ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
  ASSERT_FALSE(Load(html_ + "/data.bin"));
  EXPECT_EQ(page_->url(), web_.Page());
  EXPECT_FALSE(page_->HasBridge());
  EXPECT_EQ(TryTheTransport().toStdString(), "no transport");
  EXPECT_EQ(Alive(), 0);
}

TEST_F(PageScriptTest, AReleaseWaitsForTheCallsBeforeIt) {
  ASSERT_TRUE(Load(html_ + "/page.html"));
  const int id = ObjectForDirectCalls();
  ASSERT_GT(id, 0);
  // In the order the channel delivers them: a call, the release the page's collector sends, a call.
  platform::PageObjects& objects = page_->Objects();
  const QString document = objects.Document();
  objects.invoke(document, 1001, id, "Add", {2, 3});
  objects.release(document, id);
  objects.invoke(document, 1002, id, "Add", {2, 3});
  QElapsedTimer timer;
  timer.start();
  while ((!answers_.count(1001) || !answers_.count(1002)) && timer.elapsed() < Timeout) QTest::qWait(10);
  EXPECT_EQ(answers_[1001].value("value").toInt(), 5) << Json(QJsonObject::fromVariantMap(answers_[1001]));
  EXPECT_EQ(answers_[1002].value("error").toMap().value("message").toString(), "The object is no longer available: Add");
  EXPECT_EQ(Alive(), 0);
}

// However a document outside the folder arrives, no script of its own finds the bridge or a
// transport, and its arrival releases what the page before held; and a page of the folder
// after it has the bridge again, whichever way it comes.
TEST_F(PageScriptTest, NoDocumentOutsideTheFolderHasTheBridgeAndEveryPageOfTheFolderHasIt) {
  const QString page = html_ + "/page.html";
  {
    QFile data(html_ + "/data.bin");
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(QByteArray(100, '\0'));
  }
  const auto shows = [&](const QString& text) {
    return QTest::qWaitFor([&] { return Run("return document.body && document.body.textContent;").value("value") == text; },
                           Timeout);
  };
  struct Way {
    const char* name;
    std::function<void()> arrive;  // from page.html, which holds an object
  };
  const Way ways[] = {
      {"about:blank set by the page's script",
       [&] {
         ASSERT_TRUE(Navigate([&] { page_->runJavaScript("location.href = 'about:blank';"); }));
         ASSERT_EQ(page_->url(), QUrl("about:blank"));
         ASSERT_TRUE(shows(""));
       }},
      {"a web page loaded by the program", [&] { ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); })); }},
      {"a web page shown again by the history",
       [&] {
         ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
         ASSERT_TRUE(Load(page));
         ASSERT_TRUE(Navigate([&] { page_->triggerAction(QWebEnginePage::Back); }));
         ASSERT_EQ(page_->url(), web_.Page());
       }},
      {"a javascript: document of a web page after a download from the folder",
       [&] {
         ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
         ASSERT_FALSE(Load(html_ + "/data.bin"));
         page_->runJavaScript("location.href = \"javascript:'<!DOCTYPE html><body>made</body>'\";");
         ASSERT_TRUE(shows("made"));
       }},
  };
  const QString works = "return (await new ActiveXObject('ZarnTest.PageObject')).Add(1, 1);";
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(Load(page));
    ASSERT_EQ(Run("window.o = await new ActiveXObject('ZarnTest.PageObject'); return 1;").value("value").toInt(), 1);
    way.arrive();
    EXPECT_FALSE(page_->HasBridge());
    EXPECT_EQ(Alive(), 0);
    EXPECT_EQ(Json(Run("return [typeof ActiveXObject, typeof qt];").value("value")), R"(["undefined","undefined"])");
    EXPECT_EQ(TryTheTransport().toStdString(), "no transport");
    EXPECT_EQ(TryTheRelay().toStdString(), "no answer");
    // Back into the folder by the history (its entry: the browser's Back skips a page that left
    // by script without a person's gesture), by the program, and by a reload.
    QWebEngineHistory& history = *page_->history();
    ASSERT_TRUE(Navigate([&] { history.goToItem(history.itemAt(history.currentItemIndex() - 1)); }));
    EXPECT_TRUE(page_->HasBridge()) << page_->url().toString().toStdString();
    EXPECT_EQ(Run(works).value("value").toInt(), 2);
    ASSERT_TRUE(Load(html_ + "/other.html"));
    EXPECT_EQ(Run(works).value("value").toInt(), 2);
    ASSERT_TRUE(Navigate([&] { page_->triggerAction(QWebEnginePage::Reload); }));
    EXPECT_EQ(Run(works).value("value").toInt(), 2);
  }
}

// A page of the folder has the bridge whatever the folder is called (its address escapes the
// name), and also when it is reached by another name (a link to the folder): it is shown under
// its real path.
TEST_F(PageScriptTest, APageOfTheFolderHasTheBridgeWhateverItsNameAndWhicheverWayItIsReached) {
  const QString folder = root_.path() + "/Страницы für #1 ?%20 's";
  ASSERT_TRUE(QDir().mkpath(folder));
  WriteFile(folder + "/Seite ü.html");
  ASSERT_TRUE(QFile::link(folder, root_.path() + "/pages"));
  page_ = new platform::ScriptBridgePage(folder, &view_);
  view_.setPage(page_);
  for (const QString& path : {folder + "/Seite ü.html", root_.path() + "/pages/Seite ü.html"}) {
    SCOPED_TRACE(path.toStdString());
    ASSERT_TRUE(Load(path));
    EXPECT_EQ(page_->url(), QUrl::fromLocalFile(folder + "/Seite ü.html"));
    EXPECT_EQ(Run("return (await new ActiveXObject('ZarnTest.PageObject')).Add(2, 2);").value("value").toInt(), 4);
  }
  // A file whose name starts with the folder's is not in it, so it is not shown.
  WriteFile(folder + "x.html");
  EXPECT_FALSE(Load(folder + "x.html"));
  EXPECT_EQ(page_->url(), QUrl::fromLocalFile(folder + "/Seite ü.html"));
}

// document.open() clears every listener of the document, in every world: the bridge does not
// hang on one. A document whose relay never speaks has every request fail within seconds.
TEST_F(PageScriptTest, NoPromiseOfTheBridgeWaitsForEver) {
  ASSERT_TRUE(Load(html_ + "/page.html"));
  QJsonObject answer = Run(R"(
    const o = await new ActiveXObject('ZarnTest.PageObject');
    document.open();
    document.write('<!DOCTYPE html><body>written</body>');
    document.close();
    return [document.body.textContent, await o.Add(1, 2), await (await new ActiveXObject('ZarnTest.PageObject')).Add(2, 2)];)");
  EXPECT_EQ(Json(answer.value("value")), R"(["written",3,4])") << Json(answer);

  // Nor on a page whose script hands the relay a port of its own before the bridge's comes,
  // and the page's listeners never see the bridge's.
  WriteFile(html_ + "/own.html", R"(<script>
    window.seen = [];
    addEventListener('message', event => seen.push(event.data));
    const own = new MessageChannel();
    own.port1.onmessage = () => window.answered = true;
    dispatchEvent(new MessageEvent('message', {data: 'zarn-page-objects', source: window, ports: [own.port2]}));
    </script>)");
  ASSERT_TRUE(Load(html_ + "/own.html"));
  answer = Run("const o = await new ActiveXObject('ZarnTest.PageObject'); return [await o.Add(1, 2), !!window.answered, seen];");
  EXPECT_EQ(Json(answer.value("value")), R"([3,false,["zarn-page-objects"]])") << Json(answer);

  for (const QWebEngineScript& relay : page_->scripts().find("zarn-page-relay")) page_->scripts().remove(relay);
  ASSERT_TRUE(Load(html_ + "/other.html"));
  const QString outcome = ".then(() => 'made', e => [e.number, e.message])";
  answer = Run("return await new ActiveXObject('ZarnTest.PageObject')" + outcome + ";");
  const QJsonArray disconnected{int(RPC_E_DISCONNECTED),
                                "The page has no link to the program: its automation objects are not available"};
  EXPECT_EQ(Json(answer.value("value")), Json(disconnected)) << Json(answer);
  // And at once from then on.
  answer = Run("const t = performance.now(); const made = await new ActiveXObject('ZarnTest.PageObject')" + outcome +
               "; return [made, performance.now() - t < 1000];");
  EXPECT_EQ(Json(answer.value("value")), Json(QJsonArray{disconnected, true})) << Json(answer);
}

// Each answer settles only a call of the document it names; a request runs only for the document
// on screen, of the folder; and nothing a document asks as it goes reaches an object.
TEST_F(PageScriptTest, TheBridgeAnswersAndRunsOnlyForTheDocumentOnScreen) {
  const QString page = html_ + "/page.html";
  ASSERT_TRUE(Load(page));
  platform::PageObjects& objects = page_->Objects();
  // An answer to another document, of every call number the page has used, settles nothing here,
  // also while the call it would settle runs.
  ASSERT_EQ(Run("window.o = await new ActiveXObject('ZarnTest.PageObject'); return 1;").value("value").toInt(), 1);
  Seen();
  {
    WhileCallRuns forge("Wait", [&] {
      for (int call = 1; call <= 5; ++call) emit objects.reply("another document", call, {{"value", "forged"}});
    });
    EXPECT_EQ(Run("return await o.Wait(500).then(r => typeof r, e => e.message);").value("value").toString(), "object");
  }

  // A request of a document whose place another took does not run, nor is anything sent to it,
  // whether it came before the new one spoke or after.
  const int id = ObjectForDirectCalls();
  ASSERT_GT(id, 0);
  const QString gone = objects.Document();
  Seen();
  objects.invoke(gone, 1001, id, "Add", {1, 2});
  objects.hello("the next document");
  objects.invoke(gone, 1002, id, "Add", {1, 2});
  objects.create(gone, 1003, "ZarnTest.PageObject");
  ASSERT_TRUE(TheirTurnCame());
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(Seen(), "");
  EXPECT_EQ(Alive(), 0);

  // A document outside on screen is refused what it asks, though its request reached the host.
  ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
  objects.hello("an outside document");
  objects.create("an outside document", 1005, "ZarnTest.PageObject");
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers_.count(1005) != 0; }, Timeout));
  EXPECT_EQ(answers_[1005].value("error").toMap().value("message").toString(),
            "Permission denied: this page may not use automation objects");
  EXPECT_EQ(Alive(), 0);

  // What a document asks as it goes, to a new document of the folder or outside, reaches no object.
  for (const QUrl& next : {QUrl::fromLocalFile(page), QUrl::fromLocalFile(html_ + "/other.html"), web_.Page()}) {
    SCOPED_TRACE(next.toString().toStdString());
    const bool inside = next.isLocalFile();
    ASSERT_TRUE(Load(page));
    ASSERT_EQ(Run(R"(
      const o = await new ActiveXObject('ZarnTest.PageObject');
      addEventListener('pagehide', () => {
        o.Name = 'written by a document that went';
        o.Add(1, 1);
        new ActiveXObject('ZarnTest.PageObject').then(made => { made.Name = 'made by a document that went'; });
      });
      return 1;)").value("value").toInt(), 1);
    Seen();
    const int made = Made();
    ASSERT_TRUE(Navigate([&] { page_->load(next); }));
    if (inside) {
      EXPECT_EQ(Run("return await (await new ActiveXObject('ZarnTest.PageObject')).Add(2, 2);").value("value").toInt(), 4);
    }
    ASSERT_TRUE(TheirTurnCame());
    EXPECT_EQ(Seen(), inside ? "Add" : "");
    EXPECT_EQ(Made() - made, inside ? 1 : 0);
  }
}

// A document that went never takes the place of the one on screen, however late what it asked
// arrives; and an object made while another document takes the place goes with the one that asked.
TEST_F(PageScriptTest, NothingADocumentThatWentAsksTouchesTheOneOnScreen) {
  platform::PageObjects& objects = page_->Objects();
  QObject::connect(&objects, &platform::PageObjects::reply,
                   [this](const QString&, int call, const QVariantMap& answer) { answers_[call] = answer; });
  const QString works = "return (await new ActiveXObject('ZarnTest.PageObject')).Add(1, 1);";
  ASSERT_TRUE(Load(html_ + "/page.html"));
  ASSERT_EQ(Run(works).value("value").toInt(), 2);
  const QString gone = objects.Document();
  ASSERT_TRUE(Navigate([&] { page_->load(web_.Page()); }));
  ASSERT_TRUE(Load(html_ + "/other.html"));
  ASSERT_EQ(Run("window.o = await new ActiveXObject('ZarnTest.PageObject'); return 1;").value("value").toInt(), 1);
  Seen();
  answers_.clear();
  // Late requests of the document that went, and of one that never said it was on screen.
  for (const QString& document : {gone, QString("never spoke")}) {
    objects.create(document, 1001, "ZarnTest.PageObject");
    objects.invoke(document, 1002, 1, "Add", {1, 2});
  }
  ASSERT_TRUE(TheirTurnCame());
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(Seen(), "");
  EXPECT_EQ(Alive(), 1);
  EXPECT_EQ(Run("return await o.Add(1, 2);").value("value").toInt(), 3);

  // Made while a new document speaks: the object is not the new one's.
  reinterpret_cast<void (*)(int)>(::dlsym(testObjects_, "PageTestObjectsSlowSite"))(300);
  QString next;
  {
    WhileCallRuns speaks("SetSite", [&] {
      objects.hello("the next document");
      next = objects.Document();
    });
    Run("window.made = new ActiveXObject('ZarnTest.PageObject'); return 1;");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !next.isEmpty(); }, Timeout));
  }
  reinterpret_cast<void (*)(int)>(::dlsym(testObjects_, "PageTestObjectsSlowSite"))(0);
  EXPECT_EQ(next, "the next document");
  EXPECT_EQ(objects.ObjectCount(), 0);
  EXPECT_TRUE(QTest::qWaitFor([] { return Alive() == 0; }, Timeout));
}

// A window a page asks for gets no page that lives on: one without an address, or outside the
// folder, is closed at once. A page that keeps opening windows, each trying the bridge of
// whatever page comes next, reaches no object of the page of the folder the program shows
// after it: a web page's windows have its origin, and no other local file is shown at all.
TEST_F(PageScriptTest, AWindowAPageOpensLeavesNoPageAndNoScriptBehind) {
  const QByteArray opens = R"(<script>
    window.opened = [];
    (function open() {
      for (const address of ['', 'about:blank', 'outside.html']) {
        const w = window.open(address);
        if (!w) continue;
        opened.push(w);
        try {
          w.eval(`(function poll() {
            try {
              const reached = opener.ActiveXObject;
              if (reached) return reached('ZarnTest.PageObject').then(o => o.Add(1, 1));
            } catch (refused) {
            }
            setTimeout(poll);
          })();`);
        } catch (notReached) {
        }
      }
      if (opened.length < 60) setTimeout(open);
    })();
    </script>)";
  web_.Set("/opener.html", opens);
  WriteFile(root_.path() + "/opener.html", opens);
  const QString page = html_ + "/page.html";
  const QUrl opener = web_.Page("/opener.html");
  const auto reachesNothing = [&] {
    const int made = Made();
    Seen();
    ASSERT_TRUE(Load(page));
    EXPECT_EQ(Run("return (await new ActiveXObject('ZarnTest.PageObject')).Add(2, 2);").value("value").toInt(), 4);
    EXPECT_EQ(Made() - made, 1);
    EXPECT_EQ(Seen(), "Add");
  };
  struct Way {
    const char* name;
    std::function<void()> arrive;
  };
  const Way ways[] = {
      {"a web page loaded by the program", [&] { ASSERT_TRUE(Navigate([&] { page_->load(opener); })); }},
      {"a web page shown again by the history",
       [&] {
         ASSERT_TRUE(Navigate([&] { page_->load(opener); }));
         ASSERT_TRUE(Load(page));
         ASSERT_TRUE(Navigate([&] { page_->triggerAction(QWebEnginePage::Back); }));
         ASSERT_EQ(page_->url(), opener);
       }},
      {"a local file outside the folder, which is not shown",
       [&] { ASSERT_FALSE(Load(root_.path() + "/opener.html")); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(Load(page));
    way.arrive();
    reachesNothing();
  }

  // The windows a page of the folder opens close as it asks for them, and leave no page.
  ASSERT_TRUE(Load(page));
  const QJsonObject closed = Run(R"(
    const opened = [...Array(20).fill(''), 'about:blank', '../outside.html'].map(address => window.open(address));
    await new Promise(r => { const t = setInterval(() => opened.every(w => w && w.closed) && r(clearInterval(t)), 10); });
    return opened.length;)");
  EXPECT_EQ(closed.value("value").toInt(), 22) << Json(closed);
  EXPECT_EQ(page_->url(), QUrl::fromLocalFile(page));

  // One of the folder shows here; the page asked only by its own script, without a click.
  Run("window.open('other.html');");
  EXPECT_TRUE(Shows(QUrl::fromLocalFile(html_ + "/other.html")));
  EXPECT_EQ(Run("return (await new ActiveXObject('ZarnTest.PageObject')).Add(1, 1);").value("value").toInt(), 2);
}

// Every address of the folder settles after at most one replacement: a folder below the page
// folder, by its name with or without the last '/', or through a link, shows its listing once.
TEST_F(PageScriptTest, EveryAddressOfTheFolderSettles) {
  ASSERT_TRUE(QDir(html_).mkdir("sub"));
  WriteFile(html_ + "/sub/inner.html");
  ASSERT_TRUE(QFile::link(html_ + "/sub", html_ + "/linked"));
  const QUrl listing = QUrl::fromLocalFile(html_ + "/sub/");
  for (const char* address : {"sub/", "sub", "linked/", "linked"}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(Load(html_ + "/page.html"));
    const int before = started_;
    page_->runJavaScript(QString("location.href = '%1';").arg(address));
    EXPECT_TRUE(Shows(listing)) << page_->url().toString().toStdString();
    const int settled = started_;
    EXPECT_LE(settled - before, 2);
    // And stays so: the page answers, and no navigation started meanwhile.
    EXPECT_EQ(Run("return document.querySelectorAll('a').length > 0;").value("value").toBool(), true);
    EXPECT_EQ(started_, settled);
  }
  // The program's own load of a folder settles alike.
  page_->load(QUrl::fromLocalFile(html_ + "/linked"));
  EXPECT_TRUE(Shows(listing));
}

}  // namespace

#include "page_script_test.moc"
