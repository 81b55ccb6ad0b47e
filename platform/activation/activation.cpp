/*
 * Writes and removes a class's ProgID, CLSID, AppID and type library keys under HKEY_CLASSES_ROOT.
 * A local-server class also gets a D-Bus service file, whose Exec line starts the server with its
 * activation switch. Creation resolves a ProgID to a CLSID through those keys, then tries the
 * class's in-process library, then its local server by bus name. An in-process library is loaded
 * once per process and kept, and is asked through DllGetClassObject for a class factory.
 * LibraryPathOf makes the path a registration records absolute while keeping every link it passed
 * through.
 */
#include "activation.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "local_client.h"
#include "registry.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Called only right after a failed registry step, so the error converted is that step's.
HRESULT FromRegistry(const Registry& r) { return HRESULT_FROM_WIN32(uint32_t(r.LastError())); }

// Writes the default value of a key (and creates it).
bool SetDefault(Registry& r, const std::string& path, const std::string& value) {
  // If the key cannot be opened or created, the write is skipped and the step fails.
  return r.OpenKey(path, true) && r.WriteString("", value);
}

std::string ClassKey(REFCLSID clsid) { return "\\CLSID\\" + clsid.ToString(); }

// ok is chained so the first failed step skips all later ones, and its registry error is returned.
// Each non-empty ProgID gets the description and the CLSID. CurVer is written only when both
// ProgIDs exist, for example Pindral.WebPindral\CurVer = Pindral.WebPindral.1.
HRESULT WriteClassKeys(const ClassRegistration& cls, Registry& r) {
  bool ok = true;
  for (const std::string& progId : {cls.progId, cls.versionIndependentProgId}) {
    if (progId.empty()) continue;
    ok = ok && SetDefault(r, "\\" + progId, cls.description) && SetDefault(r, "\\" + progId + "\\CLSID", cls.clsid.ToString());
  }
  if (ok && !cls.versionIndependentProgId.empty() && !cls.progId.empty())
    ok = SetDefault(r, "\\" + cls.versionIndependentProgId + "\\CurVer", cls.progId);
  // The class's own key is replaced whole, so nothing of an older registration stays.
  std::string key = ClassKey(cls.clsid);
  if (ok && r.KeyExists(key)) ok = r.DeleteKey(key);
  ok = ok && SetDefault(r, key, cls.description);
  if (ok && !cls.progId.empty()) ok = SetDefault(r, key + "\\ProgID", cls.progId);
  if (ok && !cls.versionIndependentProgId.empty())
    ok = SetDefault(r, key + "\\VersionIndependentProgID", cls.versionIndependentProgId);
  // OpenKey with creation makes an empty Programmable key; it needs no value.
  if (ok && cls.programmable) ok = r.OpenKey(key + "\\Programmable", true);
  if (ok && !cls.libId.IsNull()) ok = SetDefault(r, key + "\\TypeLib", cls.libId.ToString());
  // The previous SetDefault left r on a subkey, so the class key is opened again before AppID is
  // written as a named value on it.
  if (ok && !cls.appId.IsNull()) ok = r.OpenKey(key, false) && r.WriteString("AppID", cls.appId.ToString());
  return ok ? S_OK : FromRegistry(r);
}

// Keys that are absent are skipped. The first failed delete stops the walk, and keys already
// deleted stay deleted.
HRESULT RemoveKeys(Registry& r, const std::vector<std::string>& keys) {
  for (const std::string& key : keys)
    if (r.KeyExists(key) && !r.DeleteKey(key)) return FromRegistry(r);
  return S_OK;
}

std::string ActivationFile(const std::string& busName) { return ActivationDirectory() + "/" + busName + ".service"; }

std::optional<std::string> ReadDefault(const std::string& key, const std::string& name = "") {
  Registry r(HKEY_CLASSES_ROOT);
  if (!r.OpenKeyReadOnly(key)) return std::nullopt;
  return r.ReadString(name);
}

using GetClassObject = HRESULT (*)(const CLSID&, const IID&, void**);

// Libraries stay loaded for the process: objects of them may be anywhere.
HRESULT CreateInprocInstance(const std::string& library, REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
  // The mutex guards the map across threads. Handles are never closed, and repeat calls for the
  // same path reuse the first handle.
  static std::mutex mutex;
  static std::map<std::string, void*> loaded;
  void* handle;
  {
    std::lock_guard lock(mutex);
    // operator[] inserts a null entry on first use. A failed dlopen erases it, so a later call
    // tries to load the library again.
    handle = loaded[library];
    if (!handle) handle = loaded[library] = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      loaded.erase(library);
      return CO_E_DLLNOTFOUND;
    }
  }
  auto get = reinterpret_cast<GetClassObject>(::dlsym(handle, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  ComPtr<IClassFactory> factory;
  // The factory is asked for IClassFactory, used once, and released when it leaves scope.
  HRESULT hr = get(clsid, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, object);
}

}  // namespace

// The first non-empty source wins: the variable, then XDG_DATA_HOME/dbus-1/services, then
// HOME/.local/share/dbus-1/services, with /root standing in for an empty HOME.
std::string ActivationDirectory() {
  if (const char* d = std::getenv(ActivationDirectoryVariable); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/dbus-1/services";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.local/share/dbus-1/services";
}

// The switch may start with '-' or '/' and is compared in lower case. For example, "/RegServer"
// gives "regserver", while "-x" and a one-character argument give "".
std::string ServerSwitchOf(const std::string& argument) {
  if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) return {};
  std::string word = argument.substr(1);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* known : {"regserver", "unregserver", "embedding", "automation"})
    if (word == known) return word;
  return {};
}

std::string ActivationCommand(const LocalServerRegistration& server) {
  // In double quotes only these four keep a meaning, each taken literally after a backslash.
  std::string quoted = "\"";
  for (char c : server.serverPath) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  // The switch follows unquoted after one space.
  return server.activationSwitch.empty() ? quoted : quoted + " " + server.activationSwitch;
}

HRESULT RegisterAppId(const LocalServerRegistration& server) {
  Registry r(HKEY_CLASSES_ROOT);
  // Two keys are written: the AppID key carries the application name, and the executable's key
  // maps back to the AppID.
  bool ok = SetDefault(r, "\\AppID\\" + server.appId.ToString(), server.appName) &&
            r.OpenKey("\\AppID\\" + server.exeName, true) && r.WriteString("AppID", server.appId.ToString());
  return ok ? S_OK : FromRegistry(r);
}

HRESULT UnregisterAppId(const LocalServerRegistration& server) {
  Registry r(HKEY_CLASSES_ROOT);
  return RemoveKeys(r, {"\\AppID\\" + server.appId.ToString(), "\\AppID\\" + server.exeName});
}

HRESULT RegisterLocalServerClass(const ClassRegistration& cls, const LocalServerRegistration& server) {
  Registry r(HKEY_CLASSES_ROOT);
  if (HRESULT hr = WriteClassKeys(cls, r); FAILED(hr)) return hr;
  std::string key = ClassKey(cls.clsid) + "\\LocalServer32";
  // CoCreateInstance finds the server through this BusName value.
  if (!SetDefault(r, key, server.serverPath) || !r.WriteString("BusName", server.busName)) return FromRegistry(r);
  // The bus starts the server as the component model would: with the activation switch.
  std::error_code ec;
  // A failure to create the folder is not reported here; opening the file then fails, and the
  // flush check returns the error.
  fs::create_directories(ActivationDirectory(), ec);
  // The file is written under a .new name and renamed into place, so a reader never sees half of
  // it and an older file is replaced whole.
  std::string file = ActivationFile(server.busName), temporary = file + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "[D-BUS Service]\nName=" << server.busName << "\nExec=" << ActivationCommand(server) << "\n";
    if (!out.flush()) return HRESULT_FROM_WIN32(29);  // ERROR_WRITE_FAULT
  }
  fs::rename(temporary, file, ec);
  return ec ? HRESULT_FROM_WIN32(29) : S_OK;
}

HRESULT UnregisterLocalServerClass(const ClassRegistration& cls, const LocalServerRegistration& server) {
  Registry r(HKEY_CLASSES_ROOT);
  HRESULT hr = RemoveKeys(r, {ClassKey(cls.clsid), "\\" + cls.progId, "\\" + cls.versionIndependentProgId});
  std::error_code ec;
  // The service file is removed even when key removal failed. Its own error is ignored, and the
  // keys' result is returned.
  fs::remove(ActivationFile(server.busName), ec);
  return hr;
}

HRESULT RegisterInprocServerClass(const ClassRegistration& cls, const std::string& libraryPath,
                                  const std::string& threadingModel) {
  Registry r(HKEY_CLASSES_ROOT);
  if (HRESULT hr = WriteClassKeys(cls, r); FAILED(hr)) return hr;
  std::string key = ClassKey(cls.clsid) + "\\InprocServer32";
  bool ok = SetDefault(r, key, libraryPath) && r.WriteString("ThreadingModel", threadingModel);
  return ok ? S_OK : FromRegistry(r);
}

HRESULT UnregisterInprocServerClass(const ClassRegistration& cls) {
  Registry r(HKEY_CLASSES_ROOT);
  return RemoveKeys(r, {ClassKey(cls.clsid), "\\" + cls.progId, "\\" + cls.versionIndependentProgId});
}

HRESULT RegisterTypeLib(const TypeLibInfo& lib, const std::string& path) {
  Registry r(HKEY_CLASSES_ROOT);
  char version[16];
  // For example, major 1 and minor 0 give "1.0", the key the type library's name is written under.
  std::snprintf(version, sizeof version, "%u.%u", lib.major, lib.minor);
  std::string key = "\\TypeLib\\" + lib.libid.ToString() + "\\" + version;
  bool ok = SetDefault(r, key, lib.help) && SetDefault(r, key + "\\FLAGS", "0") &&
            SetDefault(r, key + "\\0\\linux64", path) &&
            SetDefault(r, key + "\\HELPDIR", fs::path(path).parent_path().string());
  for (const InterfaceInfo* i : lib.interfaces) {
    std::string ikey = "\\Interface\\" + i->iid.ToString();
    // The Version value lands on the Interface's TypeLib subkey, which the SetDefault just before
    // it opened.
    ok = ok && SetDefault(r, ikey, i->name) && SetDefault(r, ikey + "\\TypeLib", lib.libid.ToString()) &&
         r.WriteString("Version", version);
  }
  return ok ? S_OK : FromRegistry(r);
}

HRESULT UnregisterTypeLib(const TypeLibInfo& lib) {
  Registry r(HKEY_CLASSES_ROOT);
  // The whole LIBID key goes, with every version under it.
  std::vector<std::string> keys{"\\TypeLib\\" + lib.libid.ToString()};
  for (const InterfaceInfo* i : lib.interfaces) keys.push_back("\\Interface\\" + i->iid.ToString());
  return RemoveKeys(r, keys);
}

// A relative loader name is made absolute from the current folder. Empty segments and "." are
// dropped, and a ".." at the root is dropped. For example, with cwd /t, "./current//../b/x.so"
// keeps its ".." because current is a link, giving /t/current/../b/x.so.
std::string LibraryPathOf(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  // dladdr gives the name the loader used, the one dlopen was given when it holds a slash
  // (as zarn-regsvr's does). A registration must hold for any folder, and keep the links it
  // was made through, so that a link re-pointed to another version takes it along.
  std::error_code ec;
  const std::string typed = fs::absolute(info.dli_fname, ec).string();
  if (ec) return {};
  std::vector<std::string> kept;
  auto joined = [&] {
    std::string path;
    for (const std::string& segment : kept) path += "/" + segment;
    return path.empty() ? std::string("/") : path;
  };
  for (size_t begin = 0; begin <= typed.size();) {
    size_t end = typed.find('/', begin);
    if (end == std::string::npos) end = typed.size();
    std::string segment = typed.substr(begin, end - begin);
    begin = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // The folder above the root is the root. The loader took a ".." after a link from
      // the link's target, so only a real folder's may go.
      if (kept.empty()) continue;
      // symlink_status does not follow the last segment, so a link is not a directory here and its
      // ".." stays. A kept ".." is never popped, since that would change the folder meant.
      if (kept.back() != ".." && fs::is_directory(fs::symlink_status(joined(), ec))) {
        kept.pop_back();
        continue;
      }
    }
    kept.push_back(std::move(segment));
  }
  return joined();
}

}  // namespace platform

// The output is cleared first, so every failure leaves an empty CLSID. The CLSID comes from the
// ProgID key's CLSID default value, which must parse as a GUID.
HRESULT CLSIDFromProgID(const std::string& progId, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID{};
  // A name with a backslash would reach another key, not a ProgID.
  if (progId.empty() || progId.find('\\') != std::string::npos) return REGDB_E_CLASSNOTREG;
  auto text = platform::ReadDefault("\\" + progId + "\\CLSID");
  auto parsed = text ? GUID::Parse(*text) : std::nullopt;
  if (!parsed) return REGDB_E_CLASSNOTREG;
  *clsid = *parsed;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::string* progId) {
  if (!progId) return E_POINTER;
  progId->clear();
  auto text = platform::ReadDefault("\\CLSID\\" + clsid.ToString() + "\\ProgID");
  // An empty ProgID value counts as not registered.
  if (!text || text->empty()) return REGDB_E_CLASSNOTREG;
  *progId = *text;
  return S_OK;
}

HRESULT CoCreateInstance(const std::string& progId, IUnknown* outer, uint32_t context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  CLSID clsid;
  if (HRESULT hr = CLSIDFromProgID(progId, &clsid); FAILED(hr)) return hr;
  return CoCreateInstance(clsid, outer, context, iid, object);
}

// The in-process library is tried first. A context that also allows a local server falls through
// to its bus name when no library path is recorded. A local server refuses aggregation, and a
// context with neither flag ends in REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
  const std::string key = "\\CLSID\\" + clsid.ToString();
  if (context & CLSCTX_INPROC_SERVER) {
    if (auto library = platform::ReadDefault(key + "\\InprocServer32"); library && !library->empty())
      return platform::CreateInprocInstance(*library, clsid, outer, iid, object);
  }
  if (context & CLSCTX_LOCAL_SERVER) {
    if (outer) return CLASS_E_NOAGGREGATION;
    if (auto bus = platform::ReadDefault(key + "\\LocalServer32", "BusName"); bus && !bus->empty())
      return platform::dbus::CreateLocalInstance(QString::fromStdString(*bus), clsid, iid, object);
  }
  return REGDB_E_CLASSNOTREG;
}
