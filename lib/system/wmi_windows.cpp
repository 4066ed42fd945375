#include "lib/system/wmi_windows.h"

#include <oleauto.h>
#include <wbemidl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/utf16_windows.h"

namespace dz::system {
namespace {

// Releases a COM interface when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

std::string VariantText(VARIANT* v) {
  switch (v->vt) {
    case VT_EMPTY:
    case VT_NULL:
      return "";
    case VT_BSTR:
      return v->bstrVal ? Narrow(v->bstrVal) : "";
    case VT_BOOL:
      return v->boolVal ? "true" : "false";
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
      return std::to_string(v->vt == VT_I1 ? v->cVal : v->vt == VT_I2 ? v->iVal : v->lVal);
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
      return std::to_string(v->vt == VT_UI1 ? v->bVal : v->vt == VT_UI2 ? v->uiVal : v->ulVal);
    case VT_I8:
      return std::to_string(v->llVal);
    case VT_UI8:
      return std::to_string(v->ullVal);
    default:
      break;
  }
  VARIANT text;
  VariantInit(&text);
  std::string out;
  if (SUCCEEDED(VariantChangeType(&text, v, 0, VT_BSTR)) && text.bstrVal)
    out = Narrow(text.bstrVal);
  VariantClear(&text);
  return out;
}

std::string HresultText(HRESULT hr) {
  return fmt::format("0x{:08X}", static_cast<unsigned long>(hr));
}

}  // namespace

const Error& ErrWmiInvalidNamespace() {
  static const Error err = Error::Sentinel("invalid namespace (0x8004100E)");
  return err;
}

HRESULT WmiQueryOnThisThread(const wchar_t* name_space, const wchar_t* wql,
                             const std::vector<std::wstring>& properties, WmiRows* rows) {
  ComRef<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return hr;
  ComRef<IWbemServices> services;
  Bstr ns(name_space);
  hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              services.out());
  if (FAILED(hr)) return hr;
  // The proxy's security only matters when the service answers out of
  // process; an in-process provider has no proxy to set, which is no failure.
  CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  ComRef<IEnumWbemClassObject> cursor;
  Bstr language(L"WQL");
  Bstr query(wql);
  hr = services->ExecQuery(language.get(), query.get(),
                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                           cursor.out());
  if (FAILED(hr)) return hr;
  for (;;) {
    ComRef<IWbemClassObject> object;
    ULONG returned = 0;
    hr = cursor->Next(static_cast<LONG>(WBEM_INFINITE), 1, object.out(), &returned);
    if (FAILED(hr)) return hr;
    if (returned == 0) return S_OK;
    WmiRow row;
    for (const std::wstring& name : properties) {
      VARIANT value;
      VariantInit(&value);
      if (SUCCEEDED(object->Get(name.c_str(), 0, &value, nullptr, nullptr))) {
        row[Narrow(name)] = VariantText(&value);
      }
      VariantClear(&value);
    }
    rows->push_back(std::move(row));
  }
}

Result<WmiRows> RunWmiQuery(WmiQueryFn query, const std::wstring& name_space,
                            const std::wstring& wql, const std::vector<std::wstring>& properties,
                            std::optional<std::chrono::seconds> limit) {
  // Shared with the query's thread, which may outlive this call.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    HRESULT hr = S_OK;
    WmiRows rows;
  };
  auto pending = std::make_shared<Pending>();
  std::thread worker([pending, query, name_space, wql, properties] {
    WmiRows rows;
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr = FAILED(init) ? init : query(name_space.c_str(), wql.c_str(), properties, &rows);
    if (SUCCEEDED(init)) CoUninitialize();
    std::lock_guard lock(pending->mu);
    pending->hr = hr;
    pending->rows = std::move(rows);
    pending->done = true;
    pending->cv.notify_all();
  });

  std::unique_lock lock(pending->mu, std::defer_lock);
  if (!limit) {
    // Joined rather than woken: the thread's end is seen whatever becomes of
    // its wake-up (a Wine run once waited for good here with the thread gone).
    worker.join();
    lock.lock();
    if (!pending->done) return Fail(Errorf("wmi query '{}' ended without an answer", Narrow(wql)));
  } else {
    worker.detach();
    lock.lock();
    // In slices, so that a lost wake-up costs a second, not the limit.
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    while (!pending->done) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return Fail(Errorf("wmi query '{}' timed out after {}s", Narrow(wql), limit->count()));
      }
      pending->cv.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)));
    }
  }
  if (FAILED(pending->hr)) {
    std::string text = fmt::format("wmi query '{}': {}", Narrow(wql), HresultText(pending->hr));
    if (pending->hr == kWmiInvalidNamespace) {
      return Fail(Error::Wrap(std::move(text), ErrWmiInvalidNamespace()));
    }
    return Fail(Error(std::move(text)));
  }
  return std::move(pending->rows);
}

}  // namespace dz::system
