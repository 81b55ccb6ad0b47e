// The library's entry points: the class object of CWebPindral, unloading, and the
// registration of the class, its application, its categories and its type library.
#include <string>

#include "activation.h"
#include "object_safety.h"
#include "web_pindral.h"

namespace {

// Built anew on each call, so registering and unregistering pass the same description of the
// class; its address also locates this library on disk.
platform::ClassRegistration Registration() {
  return {CLSID_WebPindral, "CWebPindral Object", PindralProgId, PindralVersionIndependentProgId,
          LIBID_Pindral,    LIBID_Pindral,        true};
}

// The library's application entry, keyed by its LIBID and by the library's name.
platform::LocalServerRegistration Application() {
  platform::LocalServerRegistration app;
  app.appId = LIBID_Pindral;
  app.appName = "Pindral";
  app.exeName = "Pindral.DLL";
  return app;
}

// Registered for CLSID_WebPindral only after the class and application entries succeed.
const std::vector<GUID> SafeCategories{CATID_SafeForScripting, CATID_SafeForInitializing};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                           void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The pointer is already cleared, so an unknown class leaves the caller with null.
  if (clsid != CLSID_WebPindral) return CLASS_E_CLASSNOTAVAILABLE;
  ComPtr<IClassFactory> factory(new CWebPindralFactory);
  return factory->QueryInterface(iid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  // Unloading is allowed only when no CWebPindral object and no factory lock remain: one live
  // object gives S_FALSE.
  return CWebPindral::Objects() == 0 && CWebPindralFactory::Locks() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const std::string path = platform::LibraryPathOf(reinterpret_cast<const void*>(&Registration));
  // Without a path, nothing is registered.
  if (path.empty()) return E_UNEXPECTED;
  HRESULT hr = platform::RegisterInprocServerClass(Registration(), path, "apartment");
  // Each step runs only if every step before it succeeded; the first failure's code is returned,
  // and entries already written stay.
  if (SUCCEEDED(hr)) hr = platform::RegisterAppId(Application());
  if (SUCCEEDED(hr)) hr = platform::RegisterImplementedCategories(CLSID_WebPindral, SafeCategories);
  if (SUCCEEDED(hr)) hr = platform::RegisterTypeLib(PindralTypeLibInfo(), path);
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  HRESULT hr = platform::UnregisterInprocServerClass(Registration());
  HRESULT app = platform::UnregisterAppId(Application());
  HRESULT lib = platform::UnregisterTypeLib(PindralTypeLibInfo());
  // All three removals are tried whatever fails. The class's failure is reported first, then the
  // application's; otherwise the type library's result is returned.
  return FAILED(hr) ? hr : FAILED(app) ? app : lib;
}
