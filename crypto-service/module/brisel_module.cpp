/*
 * Drives the service from start to exit. ParseCommandLine either registers or unregisters the
 * server and tells the caller to stop, or reads the key database's settings from the plain
 * arguments. PreMessageLoop then builds the token window, a token scan bound to that window, and
 * the bus server, whose factory shares the scan and the database settings. RunMessageLoop runs
 * Qt's loop, and PostMessageLoop tears down whatever was built.
 */
#include "brisel_module.h"

#include <QApplication>
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "activation.h"
#include "local_server.h"
#include "qt_quit_signals.h"
#include "token_window.h"
#include "unicode.h"

namespace {

platform::ClassRegistration CryptoClass() {
  return {CLSID_ZarnCrypto, "ZarnCrypto Class", "Brisel.ZarnCrypto.1", "Brisel.ZarnCrypto", LIBID_BriselLib,
          APPID_Brisel, true};
}

platform::LocalServerRegistration Server() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return {APPID_Brisel, "Brisel", "Brisel.EXE", path, BriselBusName};
}

}  // namespace

bool HasDisplay() {
  // Qt's platforms whose windows reach no screen: offscreen and minimal paint into memory only,
  // and vkkhrdisplay shows Vulkan surfaces but drops what widgets paint. Every other one shows
  // its windows to a person: on a desktop (xcb, wayland), full screen (eglfs, minimalegl,
  // linuxfb) or remotely (vnc).
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal" && platform != "vkkhrdisplay";
}

CBriselModule::CBriselModule(BriselOptions options) : options_(options) {}

CBriselModule::~CBriselModule() = default;

// A register or unregister switch anywhere on the line wins over the plain arguments, and
// returning false makes main exit with the result.
bool CBriselModule::ParseCommandLine(const std::vector<std::string>& arguments, HRESULT& result) {
  result = S_OK;
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::string word = platform::ServerSwitchOf(arguments[i]);
    if (word == "unregserver") {
      result = UnregisterServer();
      return false;
    }
    if (word == "regserver") {
      result = RegisterServer();
      return false;
    }
  }
  // Plain arguments are those that ServerSwitchOf maps to an empty string. For "brisel src admin
  // pw" the data source is src, the user admin and the password pw; any further ones are ignored.
  std::vector<std::wstring> plain;
  for (size_t i = 1; i < arguments.size(); ++i)
    if (platform::ServerSwitchOf(arguments[i]).empty()) plain.push_back(platform::Utf8ToWide(arguments[i]));
  // Only a given data source sets the flag; a missing user or password leaves its field unchanged.
  if (plain.size() > 0) {
    database_.dataSource = plain[0];
    database_.set = true;
  }
  if (plain.size() > 1) database_.user = plain[1];
  if (plain.size() > 2) database_.password = plain[2];
  return true;
}

// Registers the AppId, then the class, then the type library, and stops at the first failure.
// UnregisterServer undoes them in the reverse order.
HRESULT CBriselModule::RegisterServer() {
  HRESULT hr = platform::RegisterAppId(Server());
  if (SUCCEEDED(hr)) hr = platform::RegisterLocalServerClass(CryptoClass(), Server());
  if (SUCCEEDED(hr)) hr = platform::RegisterTypeLib(BriselTypeLibInfo(), Server().serverPath);
  return hr;
}

HRESULT CBriselModule::UnregisterServer() {
  HRESULT hr = platform::UnregisterLocalServerClass(CryptoClass(), Server());
  if (SUCCEEDED(hr)) hr = platform::UnregisterTypeLib(BriselTypeLibInfo());
  if (SUCCEEDED(hr)) hr = platform::UnregisterAppId(Server());
  return hr;
}

HRESULT CBriselModule::PreMessageLoop() {
  window_ = std::make_unique<CTokenWindow>(database_, HasDisplay());
  HWND window = window_->Create();
  // The window is created first because the scan is given its handle.
  scan_ = std::make_unique<CTokenScan>(window, options_.scan);
  server_ = std::make_unique<platform::dbus::LocalServer>(BriselBusName);
  server_->RegisterClassObject(CLSID_ZarnCrypto, new CZarnCryptoFactory(scan_.get(), database_));
  // The name first: a second service must fail before it opens any token's port.
  if (HRESULT hr = server_->Start(); FAILED(hr)) return hr;
  // Losing the bus connection ends the message loop, so the service exits rather than run
  // unreachable.
  QObject::connect(server_.get(), &platform::dbus::LocalServer::busLost, qApp, &QCoreApplication::quit);
  platform::PostQuitOnSignals(window);
  try {
    // StartTokenScan reports failure by throwing an int error code. The server already started is
    // left for PostMessageLoop to stop.
    scan_->StartTokenScan();
  } catch (int error) {
    return HRESULT_FROM_WIN32(uint32_t(error));
  }
  return S_OK;
}

int CBriselModule::RunMessageLoop() { return QApplication::exec(); }

HRESULT CBriselModule::PostMessageLoop() {
  // Each member is checked because PreMessageLoop may have failed before creating it. The scan
  // stops before the window it was given is destroyed.
  if (scan_) scan_->StopTokenScan();
  if (window_) window_->Destroy();
  if (server_) server_->Stop();
  return S_OK;
}
