// WMI queries through COM, shared by the system facts and the device
// signature.
//
// A query runs on a thread of its own that joins the multithreaded COM
// apartment, so the caller's thread keeps whatever COM state it has, and a
// caller with a time limit can walk away from a query that hangs (WMI can).
//
// Thread safety: every function may run on any thread.

#ifndef DZ_SYSTEM_WMI_WINDOWS_H_
#define DZ_SYSTEM_WMI_WINDOWS_H_

#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace dz::system {

// One result row: property name to its value as text (numbers in decimal,
// booleans "true"/"false", NULL as an empty text).
using WmiRow = std::map<std::string, std::string>;
using WmiRows = std::vector<WmiRow>;

// The default namespace and the one of the volume-encryption classes.
inline constexpr wchar_t kWmiDefaultNamespace[] = L"ROOT\\CIMV2";
inline constexpr wchar_t kWmiVolumeEncryptionNamespace[] =
    L"\\\\.\\ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption";

// WBEM_E_INVALID_NAMESPACE: a system without that namespace.
inline constexpr HRESULT kWmiInvalidNamespace = static_cast<HRESULT>(0x8004100EL);

// Runs one WQL query on the calling thread, which must have joined COM, and
// appends the named properties of every row to `rows`.
HRESULT WmiQueryOnThisThread(const wchar_t* name_space, const wchar_t* wql,
                             const std::vector<std::wstring>& properties, WmiRows* rows);

// How a platform file reaches WMI (the function above unless a test swaps it).
using WmiQueryFn = HRESULT (*)(const wchar_t* name_space, const wchar_t* wql,
                               const std::vector<std::wstring>& properties, WmiRows* rows);

// Well-known: the query's namespace does not exist (kWmiInvalidNamespace).
const Error& ErrWmiInvalidNamespace();

// Runs `query` on a thread of its own and waits for its rows, at most `limit`
// when given. A failure reads "wmi query '<wql>': <HRESULT>"; a time-out
// "wmi query '<wql>' timed out after <n>s (its thread <how far it got>)",
// and the query's late result is dropped.
Result<WmiRows> RunWmiQuery(WmiQueryFn query, const std::wstring& name_space,
                            const std::wstring& wql, const std::vector<std::wstring>& properties,
                            std::optional<std::chrono::seconds> limit = std::nullopt);

}  // namespace dz::system

#endif  // DZ_SYSTEM_WMI_WINDOWS_H_
