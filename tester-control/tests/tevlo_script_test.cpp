// The control as a script host meets it: registered by its library, created by its
// ProgID from script, driven by name and shown in the host's window.
#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>

#include "activation.h"
#include "registry.h"
#include "script_host.h"
#include "tester_fixture.h"
#include "tevlo_ctrl.h"
#include "variant_script.h"

namespace {

using Entry = HRESULT (*)();

// Every test gets its own registry in a temporary folder named by ZARN_REGISTRY_DIR, loads the
// control's library and registers it, so each test starts from one fresh registration. The folder
// goes away with the fixture.
class TevloScriptTest : public TesterFixture {
 protected:
  void SetUp() override {
    // The variable is set before the library is loaded and DllRegisterServer runs.
    ASSERT_TRUE(registry_.isValid());
    ::setenv("ZARN_REGISTRY_DIR", registry_.path().toLocal8Bit().constData(), 1);
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text
    // rather than at a later call.
    library_ = ::dlopen(TEVLO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  }
  void TearDown() override {
    ::unsetenv("ZARN_REGISTRY_DIR");
  }
  // Looks up an exported entry point that takes no arguments and calls it; a name the library does
  // not export gives E_UNEXPECTED instead of a call through null.
  HRESULT Call(const char* name) {
    auto entry = reinterpret_cast<Entry>(::dlsym(library_, name));
    return entry ? entry() : E_UNEXPECTED;
  }
  // Reads one string under HKEY_CLASSES_ROOT. The empty name reads the key's default value, which
  // is what most checks compare. A key that cannot be opened gives nullopt, so the comparison with
  // a string fails instead of crashing.
  static std::optional<std::string> Value(const std::string& key, const std::string& name = "") {
    platform::Registry r(HKEY_CLASSES_ROOT);
    if (!r.OpenKeyReadOnly(key)) return std::nullopt;
    return r.ReadString(name);
  }
  static bool Exists(const std::string& key) { return platform::Registry(HKEY_CLASSES_ROOT).KeyExists(key); }

  QTemporaryDir registry_;
  void* library_ = nullptr;
};

TEST_F(TevloScriptTest, RegistrationWritesTheClassAndUnregistrationLeavesNothing) {
  // The class key path, with the leading backslash that every key in these tests uses.
  const std::string cls = "\\CLSID\\" + CLSID_TevloCtrl.ToString();
  EXPECT_EQ(Value("\\Tevlo.TevloCtrl.1"), "CTevloCtrl Object");
  EXPECT_EQ(Value("\\Tevlo.TevloCtrl.1\\CLSID"), CLSID_TevloCtrl.ToString());
  EXPECT_EQ(Value("\\Tevlo.TevloCtrl\\CLSID"), CLSID_TevloCtrl.ToString());
  EXPECT_EQ(Value("\\Tevlo.TevloCtrl\\CurVer"), "Tevlo.TevloCtrl.1");
  EXPECT_EQ(Value(cls), "CTevloCtrl Object");
  EXPECT_EQ(Value(cls + "\\ProgID"), "Tevlo.TevloCtrl.1");
  EXPECT_EQ(Value(cls + "\\VersionIndependentProgID"), "Tevlo.TevloCtrl");
  EXPECT_EQ(Value(cls + "\\InprocServer32"), TEVLO_LIBRARY);
  // The threading model is the only value here read by name rather than as a key's default.
  EXPECT_EQ(Value(cls + "\\InprocServer32", "ThreadingModel"), "apartment");
  EXPECT_TRUE(Exists(cls + "\\Control"));
  EXPECT_EQ(Value(cls + "\\MiscStatus"), "0");
  EXPECT_EQ(Value(cls + "\\MiscStatus\\1"), "131473");
  EXPECT_EQ(Value(cls + "\\TypeLib"), LIBID_Tevlo.ToString());
  EXPECT_EQ(Value(cls + "\\Version"), "1.0");
  // TEVLO_LIBRARY is a string literal, so the expected text is the library path followed by ",
  // 102", joined by literal concatenation.
  EXPECT_EQ(Value(cls + "\\ToolboxBitmap32"), TEVLO_LIBRARY ", 102");
  EXPECT_TRUE(Exists(cls + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(Exists(cls + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(Exists("\\TypeLib\\" + LIBID_Tevlo.ToString()));
  // Registration writes no AppID key at all.
  EXPECT_FALSE(Exists("\\AppID"));

  ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
  // After unregistration the class key, both ProgIDs, the type library and the interface key must
  // all be gone.
  for (const std::string& key : {cls, std::string("\\Tevlo.TevloCtrl.1"), std::string("\\Tevlo.TevloCtrl"),
                                 "\\TypeLib\\" + LIBID_Tevlo.ToString(), "\\Interface\\" + IID_ITevloCtrl.ToString()})
    EXPECT_FALSE(Exists(key)) << key;
  // The shared CLSID parent key survives, so unregistration removes only what belongs to this
  // class.
  EXPECT_TRUE(Exists("\\CLSID"));
}

TEST_F(TevloScriptTest, TheLibraryHandsOutItsOneClassAndStaysWhileObjectsLive) {
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(::dlsym(library_, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  ComPtr<IClassFactory> factory;
  // A GUID other than CLSID_TevloCtrl, here IID_IDispatch passed as a class id, is refused.
  EXPECT_EQ(get(IID_IDispatch, IID_IClassFactory, factory.PutVoid()), CLASS_E_CLASSNOTAVAILABLE);
  // No control and no factory lock exist yet, so unloading is allowed. One live control flips the
  // answer to S_FALSE, and releasing it flips it back.
  EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
  ApartmentScope client;
  ComPtr<IDispatch> control;
  ASSERT_EQ(CoCreateInstance(CLSID_TevloCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.PutVoid()), S_OK);
  EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
  control.Reset();
  EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
}

TEST_F(TevloScriptTest, ScriptDrivesTheControlByItsProgIdAndTheWindowShowsItsLeds) {
  platform::ScriptHost host;
  QString error;
  // One script creates the control by ProgID, points it at port 7 and sends four commands, then
  // joins five properties. It keeps the error number of the assignment of 300 and reads Comport
  // again.
  ASSERT_TRUE(host.Run(R"(
      var tester = new ActiveXObject("Tevlo.TevloCtrl");
      tester.Comport = 7;
      tester.Reset();
      tester.SB0();
      tester.FQP();
      tester.MEAS();
      var seen = [tester.Comport, tester.Version, tester.Frequency, tester.Pulsewidth, tester.ACh3].join(",");
      var overflow = 0;
      try { tester.Comport = 300; } catch (e) { overflow = e.number; }
      var after = tester.Comport;
    )", "drive.js", &error)) << error.toStdString();
  QJSValue global = host.Engine().globalObject();
  // Comport, Version, Frequency, Pulsewidth and ACh3, joined in that order.
  EXPECT_EQ(global.property("seen").toString(), "7,100,1000,50,404");
  // 300 does not fit the port number. Cut to its low byte it would be 300 - 256 = 44, so the test
  // requires the failed assignment to leave 7 in place.
  EXPECT_EQ(global.property("overflow").toInt(), int(DISP_E_OVERFLOW));
  EXPECT_EQ(global.property("after").toInt(), 7);  // never COM44
  // Only the four commands reach the tester, each ending in a carriage return; reading the
  // properties sends nothing.
  EXPECT_EQ(tester_.Received(), (std::vector<std::string>{"RESET\r", "SB0\r", "FQP\r", "MEAS\r"}));

  // The host opened exactly one window, the control's.
  ASSERT_EQ(host.Windows().size(), 1u);
  platform::ControlWindow& window = *host.Windows().front();
  EXPECT_GT(window.Repaints(), 0);
  EXPECT_EQ(window.size(), QSize(192, 192));  // two inches at 96 dpi
  // After the resize, the pixels at LedBattery and LedExtPower on row LedCentreY are compared with
  // the centre pixel (17, 17) of the LED pictures. The battery LED must look lit and the
  // external-power LED dark.
  window.resize(1519, 250);
  QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The grab is also saved to the build folder for a person to look at; no check reads it back.
  shot.save(BUILD_DIR "/tevlo_host_window.png");
  const QImage lit = LoadTevloPicture(IDB_LED_GREEN_ON).convertToFormat(QImage::Format_RGB32);
  const QImage dark = LoadTevloPicture(IDB_LED_GREEN_OFF).convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shot.pixel(LedBattery, LedCentreY), lit.pixel(17, 17));
  EXPECT_EQ(shot.pixel(LedExtPower, LedCentreY), dark.pixel(17, 17));
}

TEST_F(TevloScriptTest, ScriptErrorsCarryTheirHresult) {
  platform::ScriptHost host;
  QString error;
  ASSERT_TRUE(host.Run(R"(
      var codes = [];
      try { new ActiveXObject("Tevlo.Missing"); } catch (e) { codes.push(e.number); }
      var tester = new ActiveXObject("Tevlo.TevloCtrl");
      try { tester.Comport = 42; } catch (e) { codes.push(e.number); }
      try { tester.SB3(); } catch (e) { codes.push(e.number); }
      try { tester.Delay("soon"); } catch (e) { codes.push(e.number); }
    )", "errors.js", &error)) << error.toStdString();
  const QVariantList codes = host.Engine().globalObject().property("codes").toVariant().toList();
  ASSERT_EQ(codes.size(), 4);
  // An unknown ProgID fails with REGDB_E_CLASSNOTREG. Port 42 gives the same code that a missing
  // port gives in the device-port tests. SB3 on that control gives E_FAIL, and a string passed to
  // Delay gives DISP_E_TYPEMISMATCH.
  EXPECT_EQ(codes[0].toInt(), int(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(codes[1].toInt(), int(0x80070002u));
  EXPECT_EQ(codes[2].toInt(), int(E_FAIL));
  EXPECT_EQ(codes[3].toInt(), int(DISP_E_TYPEMISMATCH));

  EXPECT_FALSE(host.Run("undefinedFunction();", "broken.js", &error));
  EXPECT_TRUE(error.startsWith("broken.js:1: ")) << error.toStdString();
}

TEST_F(TevloScriptTest, TheHostProgramRunsAScriptFile) {
  QTemporaryDir dir;
  const QString script = dir.filePath("tester.js"), log = dir.filePath("tester.log");
  {
    std::ofstream out(script.toStdString());
    // The script ends by setting Comport to 0.
    out << "var t = new ActiveXObject('Tevlo.TevloCtrl');\n"
           "t.Comport = 7;\n"
           "t.Reset();\n"
           "var v = t.Version;\n"
           "t.SB2();\n"
           "t.FQP();\n"
           "t.MEAS();\n"
           "console.log('values ' + [v, t.Frequency, t.Pulsewidth, t.ACh0, t.ACh7].join(' '));\n"
           "t.Comport = 0;\n";
  }
  QProcess host;
  host.setProcessChannelMode(QProcess::MergedChannels);
  // ZARN_SCRIPT_HOST is started as its own process, with the script path as its one argument.
  host.start(ZARN_SCRIPT_HOST, {script});
  ASSERT_TRUE(host.waitForStarted());
  QByteArray output;
  while (!output.contains("values") && host.waitForReadyRead(30000)) output += host.readAll();
  EXPECT_TRUE(output.contains("values 100 1000 50 101 808")) << output.toStdString();
  EXPECT_EQ(tester_.Received(), (std::vector<std::string>{"RESET\r", "SB2\r", "FQP\r", "MEAS\r"}));
  // The control's window stays until a person closes it.
  EXPECT_EQ(host.state(), QProcess::Running);
  // The host is still running, so the test ends it and gives it up to 3 s to exit.
  host.terminate();
  host.waitForFinished(3000);
}

// Registered as the README does it, with a path relative to the folder it was typed in, the
// control is still found by a script run from any other folder. Typed through a link to the
// version in use, the registration keeps the link: re-pointed, the link leads scripts to the
// version it points at now.
TEST_F(TevloScriptTest, ARegistrationTypedWithARelativePathServesScriptsRunElsewhere) {
  namespace fs = std::filesystem;
  // canonical resolves links, so this is the real file, which must later be absent from the host's
  // memory map.
  const fs::path library = fs::canonical(TEVLO_LIBRARY);
  QTemporaryDir versionsDir;
  const fs::path versions = fs::canonical(versionsDir.path().toStdString());
  // versions/current becomes a link to the folder that holds the library.
  fs::create_symlink(library.parent_path(), versions / "current");
  QProcess regsvr;
  regsvr.setWorkingDirectory(QString::fromStdString(versions.string()));
  // The argument is relative and has a doubled slash. The expected keys hold it made absolute
  // through the versions folder, with one slash and the link kept, not resolved.
  regsvr.start(ZARN_REGSVR, {QString::fromStdString("./current//" + library.filename().string())});
  ASSERT_TRUE(regsvr.waitForFinished(10000));
  ASSERT_EQ(regsvr.exitCode(), 0) << regsvr.readAllStandardError().toStdString();
  const fs::path registered = versions / "current" / library.filename();
  const std::string cls = "\\CLSID\\" + CLSID_TevloCtrl.ToString();
  EXPECT_EQ(Value(cls + "\\InprocServer32"), registered.string());
  EXPECT_EQ(Value(cls + "\\ToolboxBitmap32"), registered.string() + ", 102");
  // The type library's linux64 entry holds the same path, and HELPDIR holds its folder through the
  // link.
  EXPECT_EQ(Value("\\TypeLib\\" + LIBID_Tevlo.ToString() + "\\1.0\\0\\linux64"), registered.string());
  EXPECT_EQ(Value("\\TypeLib\\" + LIBID_Tevlo.ToString() + "\\1.0\\HELPDIR"), registered.parent_path().string());

  // A copy goes into a sibling folder, next, and current is then re-pointed to it; the registry is
  // not touched again.
  const fs::path next = versions / "next" / library.filename();
  fs::create_directory(next.parent_path());
  fs::copy_file(library, next);
  fs::remove(versions / "current");
  fs::create_symlink(next.parent_path(), versions / "current");

  // The script runs from an unrelated folder, so a path left relative to the folder of
  // registration would lead nowhere.
  QTemporaryDir elsewhere;
  std::ofstream(elsewhere.filePath("version.js").toStdString())
      << "var t = new ActiveXObject('Tevlo.TevloCtrl');\n"
         "t.Comport = 7;\n"
         "t.Reset();\n"
         "console.log('version ' + t.Version);\n";
  QProcess host;
  host.setProcessChannelMode(QProcess::MergedChannels);
  host.setWorkingDirectory(elsewhere.path());
  host.start(ZARN_SCRIPT_HOST, {"version.js"});
  ASSERT_TRUE(host.waitForStarted());
  QByteArray output;
  while (!output.contains("version ") && host.waitForReadyRead(30000)) output += host.readAll();
  EXPECT_TRUE(output.contains("version 100")) << output.toStdString();
  // The host stays while the control's window is open: its library is still mapped.
  std::ifstream maps("/proc/" + std::to_string(host.processId()) + "/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
  // The host's map must show the copy behind the re-pointed link and not the first file, so the
  // link was followed when the library was loaded, not when it was registered.
  EXPECT_NE(mapped.find(next.string()), std::string::npos);
  EXPECT_EQ(mapped.find(library.string()), std::string::npos);
  host.terminate();
  host.waitForFinished(3000);
}

}  // namespace
