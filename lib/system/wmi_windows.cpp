#include "lib/system/wmi_windows.h"

#include <oleauto.h>
#include <wbemidl.h>

#include <process.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "lib/base/error_platform.h"
#include "lib/base/owned_handle_windows.h"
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

namespace {

// One query, shared by its thread and the caller. Each lets go of it once;
// whichever lets go last frees it, so a caller that walks away from a query
// that hangs leaves the thread what it still uses.
struct PendingQuery {
  WmiQueryFn query = nullptr;
  std::wstring name_space;
  std::wstring wql;
  std::vector<std::wstring> properties;
  // Written by the thread before it ends; read by the caller once the
  // thread's handle is signalled.
  HRESULT hr = E_UNEXPECTED;
  WmiRows rows;
  // How far the thread got, for the time-out's message.
  std::atomic<int> stage{0};
  std::atomic<int> holders{2};
};

enum QueryStage { kNotStarted = 0, kJoiningCom = 1, kQuerying = 2, kLeavingCom = 3 };

const char* StageText(int stage) {
  switch (stage) {
    case kNotStarted:
      return "had not started";
    case kJoiningCom:
      return "was joining COM";
    case kQuerying:
      return "was in the query";
    default:
      return "was leaving COM";
  }
}

void LetGo(PendingQuery* pending) {
  if (pending->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pending;
}

unsigned __stdcall RunPendingQuery(void* arg) {
  auto* pending = static_cast<PendingQuery*>(arg);
  pending->stage = kJoiningCom;
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) {
    pending->hr = init;
  } else {
    pending->stage = kQuerying;
    try {
      pending->hr = pending->query(pending->name_space.c_str(), pending->wql.c_str(),
                                   pending->properties, &pending->rows);
    } catch (const std::bad_alloc&) {
      pending->hr = E_OUTOFMEMORY;
    }
    pending->stage = kLeavingCom;
    CoUninitialize();
  }
  LetGo(pending);
  return 0;
}

DWORD WaitMilliseconds(std::optional<std::chrono::seconds> limit) {
  if (!limit) return INFINITE;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

}  // namespace

Result<WmiRows> RunWmiQuery(WmiQueryFn query, const std::wstring& name_space,
                            const std::wstring& wql, const std::vector<std::wstring>& properties,
                            std::optional<std::chrono::seconds> limit) {
  // A thread of the system's own and a wait on its handle, with no library
  // lock or condition between the two: the thread's end is seen however it
  // ends. Under Wine the same wait through mingw-w64's thread library went
  // wrong twice: once it never saw a query's end, once a fake query's
  // thread had not ended after a minute.
  auto* pending = new PendingQuery;
  pending->query = query;
  pending->name_space = name_space;
  pending->wql = wql;
  pending->properties = properties;
  OwnedHandle thread(
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &RunPendingQuery, pending, 0, nullptr)));
  if (!thread) {
    Error cause = SysError(static_cast<int>(GetLastError()));
    delete pending;
    return Fail(Wrapf(cause, "wmi query '{}': cannot start its thread: {}", Narrow(wql), cause));
  }
  DWORD waited = WaitForSingleObject(thread.h, WaitMilliseconds(limit));
  if (waited != WAIT_OBJECT_0) {
    std::string text = waited == WAIT_TIMEOUT
                           ? fmt::format("wmi query '{}' timed out after {}s (its thread {})",
                                         Narrow(wql), limit->count(), StageText(pending->stage))
                           : fmt::format("wmi query '{}': waiting for its thread: {}", Narrow(wql),
                                         SysError(static_cast<int>(GetLastError())));
    LetGo(pending);
    return Fail(Error(std::move(text)));
  }
  // The thread has ended, and let go: this call holds the last share.
  std::unique_ptr<PendingQuery> done(pending);
  if (FAILED(done->hr)) {
    std::string text = fmt::format("wmi query '{}': {}", Narrow(wql), HresultText(done->hr));
    if (done->hr == kWmiInvalidNamespace) {
      return Fail(Error::Wrap(std::move(text), ErrWmiInvalidNamespace()));
    }
    return Fail(Error(std::move(text)));
  }
  return std::move(done->rows);
}

}  // namespace dz::system
