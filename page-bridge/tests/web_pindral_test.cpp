// The bridge object as the browser and page script meet it: its site, the session it
// fetches from the main window of its own thread, its names and calls, its registration.
#include <QProcess>
#include <QTemporaryDir>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>

#include "activation.h"
#include "object_safety.h"
#include "registry.h"
#include "test_session.h"
#include "web_pindral.h"

namespace {

// Fixture for the bridge tests. Tests give session_ to a TestMainWindow as that window's answer,
// then read session_.refs to count the references the bridge holds at each step. Every reference
// taken must be given back by the end of a test.
class WebPindralTest : public ::testing::Test {
 protected:
  // A fresh bridge holding one reference of ours.
  static ComPtr<IObjectWithSite> NewBridge() {
    ComPtr<IObjectWithSite> bridge;
    CWebPindralFactory factory;
    factory.AddRef();
    // This uses EXPECT rather than ASSERT because an ASSERT cannot sit in a function that returns
    // a value. On failure the error is recorded and an empty bridge is returned.
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IObjectWithSite, bridge.PutVoid()), S_OK);
    return bridge;
  }
  static ComPtr<IDispatch> Dispatch(const ComPtr<IObjectWithSite>& bridge) {
    ComPtr<IDispatch> d;
    EXPECT_EQ(bridge.As(IID_IDispatch, d), S_OK);
    return d;
  }
  // Every call goes out as a property get, whatever member is named. The arguments are moved into
  // the DISPPARAMS, and a null result pointer is passed through unchanged.
  static HRESULT Invoke(const ComPtr<IDispatch>& d, DISPID id, std::vector<Variant> args, Variant* result) {
    DISPPARAMS params{std::move(args)};
    return d->Invoke(id, IID_IDispatch, 0, DISPATCH_PROPERTYGET, &params, result, nullptr, nullptr);
  }

  TestSession session_;
};

// The bridge was created as IObjectWithSite. Every interface asked of it must come back, while
// IClassFactory must be refused.
TEST_F(WebPindralTest, InterfacesAnswerInTheirOrderWithOneIdentity) {
  auto bridge = NewBridge();
  ComPtr<IUnknown> unknown;
  ComPtr<IWebPindral> typed;
  ComPtr<IDispatch> dispatch;
  ComPtr<IProvideClassInfo> classInfo;
  ASSERT_EQ(bridge.As(IID_IUnknown, unknown), S_OK);
  ASSERT_EQ(bridge.As(IID_IWebPindral, typed), S_OK);
  ASSERT_EQ(bridge.As(IID_IDispatch, dispatch), S_OK);
  ASSERT_EQ(bridge.As(IID_IProvideClassInfo, classInfo), S_OK);
  // Asking for IUnknown gives the very pointer the bridge was created as: the object's one
  // identity.
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(bridge.Get()));
  // The typed interface and IDispatch are one pointer, so a script and a typed caller reach the
  // same table.
  EXPECT_EQ(static_cast<void*>(typed.Get()), static_cast<void*>(dispatch.Get()));
  ComPtr<IUnknown> none;
  EXPECT_EQ(bridge.As(IID_IClassFactory, none), E_NOINTERFACE);

  ComPtr<ITypeInfo> info;
  ASSERT_EQ(classInfo->GetClassInfo(info.Put()), S_OK);
  EXPECT_STREQ(info->Class()->name, "CWebPindral");
  EXPECT_STREQ(info->Class()->help, "WebPindral Class");
  // Type info 0 of the dispatch side describes the IWebPindral interface, not the class.
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Put()), S_OK);
  EXPECT_EQ(info->Interface()->iid, IID_IWebPindral);
}

// Siting with any object makes the bridge ask the thread's main window for its session. The bridge
// then hands that session out with a reference added on each request.
TEST_F(WebPindralTest, SitingFetchesTheSessionOfTheThreadsMainWindowAndHandsItOutCounted) {
  TestMainWindow window("TMainForm", &session_);
  {
    auto bridge = NewBridge();
    TestSession site;  // any object serves as the site
    ASSERT_EQ(bridge->SetSite(static_cast<IDispatch*>(&site)), S_OK);
    // While sited, the bridge holds exactly one reference to its site.
    EXPECT_EQ(site.refs, 1u);
    EXPECT_EQ(session_.refs, 1u);  // the bridge's own

    ComPtr<IWebPindral> typed;
    ASSERT_EQ(bridge.As(IID_IWebPindral, typed), S_OK);
    IDispatch* first = nullptr;
    IDispatch* second = nullptr;
    ASSERT_EQ(typed->get_Session(&first), S_OK);
    ASSERT_EQ(typed->get_Session(&second), S_OK);
    EXPECT_EQ(first, static_cast<IDispatch*>(&session_));
    EXPECT_EQ(second, first);
    // The count is 3: one reference is the bridge's own, and one was added for each get_Session
    // call. The caller must release those two.
    EXPECT_EQ(session_.refs, 3u);
    first->Release();
    second->Release();

    ComPtr<IUnknown> back;
    EXPECT_EQ(bridge->GetSite(IID_IUnknown, back.PutVoid()), S_OK);
    EXPECT_EQ(back.Get(), static_cast<IDispatch*>(&site));
    // This gives back the reference GetSite added. Without it, site.refs would stay at 1 and the
    // check after the detach would fail.
    back.Reset();

    // A detach asks the window again: the session is fetched anew, still one reference.
    ASSERT_EQ(bridge->SetSite(nullptr), S_OK);
    // The count is 2 because the window was asked once on siting and once on the detach. Session
    // refs staying at 1 shows the old reference was dropped when the new one was taken.
    EXPECT_EQ(window.asked, 2);
    EXPECT_EQ(session_.refs, 1u);
    EXPECT_EQ(site.refs, 0u);
    EXPECT_EQ(bridge->GetSite(IID_IUnknown, back.PutVoid()), E_FAIL);
    EXPECT_FALSE(back);
    // A null out-pointer is refused before the site is looked at.
    EXPECT_EQ(bridge->GetSite(IID_IUnknown, nullptr), E_POINTER);
  }
  // The bridge left its scope here, and its destruction released the session.
  EXPECT_EQ(session_.refs, 0u);  // destruction gave it back
}

// The window's class name is compared whole and without regard to case. "TMainForm2" is longer and
// "TMainFor" is a prefix, so neither is found.
TEST_F(WebPindralTest, TheWindowClassMatchesWithoutRegardToCaseAndOnlyWhole) {
  struct Case {
    const char* className;
    bool found;
  };
  for (Case c : {Case{"tmainform", true}, Case{"TMAINFORM", true}, Case{"TMainForm2", false}, Case{"TMainFor", false}}) {
    SCOPED_TRACE(c.className);
    TestMainWindow window(c.className, &session_);
    auto bridge = NewBridge();
    bridge->SetSite(nullptr);
    // The result starts as an integer, so VT_EMPTY on failure proves Invoke cleared it rather than
    // leaving it alone.
    Variant result = Variant(int32_t(7));
    EXPECT_EQ(Invoke(Dispatch(bridge), DISPID_PindralSession, {}, &result), c.found ? S_OK : E_FAIL);
    EXPECT_EQ(result.Type(), c.found ? VT_DISPATCH : VT_EMPTY);
  }
  // Each bridge was released at the end of its loop turn, taking its session reference along.
  EXPECT_EQ(session_.refs, 0u);
}

TEST_F(WebPindralTest, AWindowThatAnswersNothingLeavesTheSessionEmpty) {
  TestMainWindow window("TMainForm", nullptr);
  auto bridge = NewBridge();
  bridge->SetSite(nullptr);
  ComPtr<IWebPindral> typed;
  ASSERT_EQ(bridge.As(IID_IWebPindral, typed), S_OK);
  // The out-pointer starts non-null so the check below proves get_Session writes null when it
  // fails.
  IDispatch* session = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(typed->get_Session(&session), E_FAIL);
  EXPECT_EQ(session, nullptr);
}

// Ids come from the bridge's table by whole name, ignoring case. A "get_" prefix maps to the same
// id as the bare name, but "Sessions" is not taken as "Session".
TEST_F(WebPindralTest, NamesComeFromTheTableWithoutRegardToCase) {
  auto d = Dispatch(NewBridge());
  struct Case {
    const char* name;
    HRESULT hr;
    DISPID id;
  };
  for (Case c : {Case{"Info", S_OK, 1}, Case{"session", S_OK, 2}, Case{"PVAL", S_OK, 0}, Case{"get_info", S_OK, 1},
                 Case{"Get_Session", S_OK, 2}, Case{"Sessions", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}}) {
    SCOPED_TRACE(c.name);
    // Starting the id at 99 proves every row writes it, including DISPID_UNKNOWN for the unknown
    // name.
    DISPID id = 99;
    EXPECT_EQ(d->GetIDsOfNames(IID_IDispatch, {c.name}, 0, &id), c.hr);
    EXPECT_EQ(id, c.id);
  }
  DISPID ids[2] = {};
  EXPECT_EQ(d->GetIDsOfNames(IID_IDispatch, {"nothing", "info"}, 0, ids), DISP_E_UNKNOWNNAME);
  // An unknown first name does not stop the later name from being resolved, although the call as a
  // whole reports DISP_E_UNKNOWNNAME.
  EXPECT_EQ(ids[1], 1);
}

// Both properties take no arguments, so any argument count fails. Only ids 0 to 2 are known to the
// bridge (see the name test), so id 3 is refused as not found.
TEST_F(WebPindralTest, InvokeReadsThePropertiesAndRefusesWhatItCannot) {
  TestMainWindow window("TMainForm", &session_);
  auto bridge = NewBridge();
  bridge->SetSite(nullptr);
  auto d = Dispatch(bridge);

  Variant info;
  ASSERT_EQ(Invoke(d, DISPID_PindralInfo, {}, &info), S_OK);
  EXPECT_EQ(info.String().Utf8(), "WebPindral for the ZARN Reader");
  // A put reads the property too: the flags are not looked at.
  DISPPARAMS none;
  Variant put;
  // Calling with DISPATCH_PROPERTYPUT still returns the Info string.
  EXPECT_EQ(d->Invoke(DISPID_PindralInfo, IID_IDispatch, 0, DISPATCH_PROPERTYPUT, &none, &put, nullptr, nullptr), S_OK);
  EXPECT_EQ(put.Type(), VT_BSTR);

  Variant result;
  EXPECT_EQ(Invoke(d, DISPID_PindralSession, {Variant(int32_t(1))}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Invoke(d, DISPID_PindralInfo, {Variant(int32_t(1))}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Invoke(d, DISPID_PindralInfo, {Variant(int32_t(1)), Variant(int32_t(2))}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Invoke(d, 3, {}, &result), DISP_E_MEMBERNOTFOUND);
  // A null DISPPARAMS is refused with DISP_E_BADVARTYPE before the member runs.
  EXPECT_EQ(d->Invoke(DISPID_PindralInfo, IID_IDispatch, 0, DISPATCH_PROPERTYGET, nullptr, &result, nullptr, nullptr),
            DISP_E_BADVARTYPE);

  // Without a place for the result, the session's added reference is given back.
  ASSERT_EQ(session_.refs, 1u);
  // With no place for the result, the session is fetched and its added reference released within
  // the call, so the count is unchanged.
  EXPECT_EQ(Invoke(d, DISPID_PindralSession, {}, nullptr), S_OK);
  EXPECT_EQ(Invoke(d, DISPID_PindralInfo, {}, nullptr), S_OK);
  EXPECT_EQ(session_.refs, 1u);

  ASSERT_EQ(Invoke(d, DISPID_PindralSession, {}, &result), S_OK);
  EXPECT_EQ(result.Dispatch().Get(), static_cast<IDispatch*>(&session_));
  // The Variant now holds the extra reference and gives it back when it is destroyed at the end of
  // the test.
  EXPECT_EQ(session_.refs, 2u);
}

// The library registered and unregistered through its entry points, as the installer does.
TEST(PindralLibrary, RegistersItsClassCategoriesApplicationAndTypeLibraryAndRemovesThem) {
  // The registry is pointed at an empty temporary folder through the variable before the library
  // is loaded.
  QTemporaryDir registry;
  ::setenv("ZARN_REGISTRY_DIR", registry.path().toLocal8Bit().constData(), 1);
  // RTLD_NOW resolves every symbol at load time, so a library with an unresolved symbol fails here
  // and dlerror says which.
  void* library = ::dlopen(PINDRAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  // Looks up a no-argument entry point by name and calls it at once.
  auto entry = [&](const char* name) { return reinterpret_cast<HRESULT (*)()>(::dlsym(library, name))(); };
  // Reads a named value of a key under HKEY_CLASSES_ROOT, where the empty name means the key's
  // default value. It gives nullopt when the key cannot be opened.
  auto value = [](const std::string& key, const std::string& name = "") -> std::optional<std::string> {
    platform::Registry r(HKEY_CLASSES_ROOT);
    if (!r.OpenKeyReadOnly(key)) return std::nullopt;
    return r.ReadString(name);
  };
  ASSERT_EQ(entry("DllRegisterServer"), S_OK);
  const std::string cls = "\\CLSID\\" + CLSID_WebPindral.ToString();
  const std::string lib = LIBID_Pindral.ToString();
  EXPECT_EQ(value(cls), "CWebPindral Object");
  EXPECT_EQ(value(cls + "\\ProgID"), "Pindral.WebPindral.1");
  EXPECT_EQ(value(cls + "\\VersionIndependentProgID"), "Pindral.WebPindral");
  EXPECT_EQ(value(cls + "\\InprocServer32", "ThreadingModel"), "apartment");
  // The class's AppID value holds the same id as its TypeLib key, the library's LIBID.
  EXPECT_EQ(value(cls, "AppID"), lib);
  EXPECT_EQ(value(cls + "\\TypeLib"), lib);
  // The Programmable key carries no value, so only its presence is checked.
  EXPECT_TRUE(platform::Registry(HKEY_CLASSES_ROOT).KeyExists(cls + "\\Programmable"));
  EXPECT_EQ(value("\\Pindral.WebPindral\\CurVer"), "Pindral.WebPindral.1");
  EXPECT_EQ(value("\\Pindral.WebPindral.1\\CLSID"), CLSID_WebPindral.ToString());
  EXPECT_EQ(value("\\AppID\\" + lib), "Pindral");
  EXPECT_EQ(value("\\AppID\\Pindral.DLL", "AppID"), lib);
  EXPECT_TRUE(platform::IsImplementedCategory(CLSID_WebPindral, CATID_SafeForScripting));
  EXPECT_TRUE(platform::IsImplementedCategory(CLSID_WebPindral, CATID_SafeForInitializing));
  EXPECT_EQ(value("\\TypeLib\\" + lib + "\\1.0"), "Pindral 1.0 Type Library");

  // Created by its ProgID, the library stays while the object lives.
  {
    // While this object lives, the library reports it cannot be unloaded. Once the block ends and
    // the object is released, it reports that it can.
    ComPtr<IDispatch> bridge;
    ASSERT_EQ(CoCreateInstance("Pindral.WebPindral", nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, bridge.PutVoid()),
              S_OK);
    EXPECT_EQ(entry("DllCanUnloadNow"), S_FALSE);
  }
  EXPECT_EQ(entry("DllCanUnloadNow"), S_OK);

  ASSERT_EQ(entry("DllUnregisterServer"), S_OK);
  // Every key the registration wrote must be gone, from the class key down to the type library.
  for (const std::string& key : {cls, std::string("\\Pindral.WebPindral"), std::string("\\Pindral.WebPindral.1"),
                                 "\\AppID\\" + lib, std::string("\\AppID\\Pindral.DLL"), "\\TypeLib\\" + lib})
    EXPECT_FALSE(platform::Registry(HKEY_CLASSES_ROOT).KeyExists(key)) << key;
  ::unsetenv("ZARN_REGISTRY_DIR");
}

// Registered by the README's command, typed with a path relative to its folder, the bridge is
// still created by a program working in any other folder. The path is kept as typed, made
// whole: "." and "//" go, and "x/.." where x is a real folder; after a link the ".." stays,
// as the loader went up from the link's target. Every link typed through stays in the path,
// so that re-pointing it moves the registration along.
TEST(PindralLibrary, ARegistrationTypedWithARelativePathHoldsInAnyFolder) {
  namespace fs = std::filesystem;
  // The folders are, in turn, a private registry, a folder unrelated to the library to work in at
  // the end, and a tree of links to register through.
  QTemporaryDir registry, elsewhere, topDir;
  ::setenv("ZARN_REGISTRY_DIR", registry.path().toLocal8Bit().constData(), 1);
  // canonical resolves every link, so library is the real file the links below lead to.
  const fs::path library = fs::canonical(PINDRAL_LIBRARY);
  const fs::path build = library.parent_path().parent_path();
  const std::string name = library.filename().string(), folder = library.parent_path().filename().string();
  // current -> the build's folder of the library; sl -> s/x, so that sl/.. is s, where
  // s/lib/NAME leads to lib/NAME; next/NAME is another version to re-point a link to.
  const fs::path top = fs::canonical(topDir.path().toStdString());
  fs::create_symlink(library.parent_path(), top / "current");
  fs::create_directories(top / "lib");
  fs::create_symlink(library, top / "lib" / name);
  fs::create_directories(top / "s/x");
  fs::create_directories(top / "s/lib");
  // The link's target is relative, so sl resolves to top/s/x and "sl/.." means top/s, not top.
  fs::create_symlink("s/x", top / "sl");
  // s/lib/NAME leads through the link lib/NAME to the library, so "sl/../lib/NAME" loads the same
  // file.
  fs::create_symlink(top / "lib" / name, top / "s/lib" / name);
  fs::create_directories(top / "next");
  // This is a real copy, so after a link is re-pointed, equivalence with next/NAME shows the
  // recorded path truly follows the link.
  fs::copy_file(library, top / "next" / name);
  struct Case {
    fs::path typedIn;
    std::string typed;
    fs::path registered;
    fs::path link;  // re-pointed to next/, the registration must follow it
  };
  const Case cases[] = {
      {build, folder + "/../" + folder + "//./" + name, library, {}},
      {top, "./current//" + name, top / "current" / name, top / "current"},
      {top, "./current//./../" + folder + "//" + name, top / "current/.." / folder / name, {}},
      {top, "sl/../lib/" + name, top / "sl/../lib" / name, top / "s/lib" / name},
      {top, "s/x/..//./../sl/./../lib/../lib//" + name, top / "sl/../lib" / name, top / "s/lib" / name},
  };
  for (const Case& c : cases) {
    // zarn-regsvr runs in the case's folder with the path as typed, so the library's path must be
    // made absolute from that folder. For case 5, the first "x/.." goes because x is real, "s/.."
    // goes because s is real, and the ".." after the link sl stays.
    QProcess regsvr;
    regsvr.setWorkingDirectory(QString::fromStdString(c.typedIn.string()));
    regsvr.start(ZARN_REGSVR, {QString::fromStdString(c.typed)});
    ASSERT_TRUE(regsvr.waitForFinished(10000)) << c.typed;
    ASSERT_EQ(regsvr.exitCode(), 0) << c.typed << ": " << regsvr.readAllStandardError().toStdString();
    platform::Registry r(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(r.OpenKeyReadOnly("\\CLSID\\" + CLSID_WebPindral.ToString() + "\\InprocServer32"));
    // The InprocServer32 default value is the path CoCreateInstance will load the library from.
    const std::string recorded = r.ReadString("").value_or("");
    EXPECT_EQ(recorded, c.registered.string()) << c.typed;
    // The type library records the same path under its linux64 key.
    ASSERT_TRUE(r.OpenKeyReadOnly("\\TypeLib\\" + LIBID_Pindral.ToString() + "\\1.0\\0\\linux64"));
    EXPECT_EQ(r.ReadString(""), c.registered.string()) << c.typed;
    if (c.link.empty()) continue;
    const fs::path was = fs::read_symlink(c.link);
    fs::remove(c.link);
    // A link to a folder is re-pointed to next, and a link to the file is re-pointed to next/NAME.
    fs::create_symlink(fs::is_directory(was) ? top / "next" : top / "next" / name, c.link);
    std::error_code ec;
    // equivalent compares the files both paths reach now. Passing ec keeps a missing file from
    // throwing and makes the check false instead.
    EXPECT_TRUE(fs::equivalent(recorded, top / "next" / name, ec)) << c.typed << " recorded as " << recorded;
    fs::remove(c.link);
    // The original link is restored so later cases resolve as set up.
    fs::create_symlink(was, c.link);
  }

  const fs::path before = fs::current_path();
  // The last registration, case 5, must load from a folder that has nothing to do with the
  // library.
  fs::current_path(elsewhere.path().toStdString());
  ComPtr<IDispatch> bridge;
  EXPECT_EQ(CoCreateInstance("Pindral.WebPindral", nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, bridge.PutVoid()),
            S_OK);
  // The old folder is restored before any check can end the test, because the check above is an
  // EXPECT and not an ASSERT.
  fs::current_path(before);
  bridge.Reset();
  ::unsetenv("ZARN_REGISTRY_DIR");
}

}  // namespace
