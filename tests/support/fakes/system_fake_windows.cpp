/*
 * Answers WMI queries in the volume-encryption namespace from an in-memory table of drives and
 * passes other namespaces to the real call. FakeWmiQuery takes the drive from the query's text
 * with DriveOf and returns at most one row for it. The installers store the state under g_mu
 * before they make kFakeCalls active, so the first faked query already finds it.
 */
#include "tests/support/fakes/system_fake_windows.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lib/base/utf16_windows.h"
#include "lib/system/system_calls_windows.h"

namespace dz::testing {
namespace {

// Marks every binary that carries a fake (the product check looks for it).
constexpr char kFakeMarker[] = "dz-test-fake";

std::mutex g_mu;
// Built on first use: the test agent installs its fakes from a static
// initializer, which may run before this file's own.
SystemFakeState& TheState() {
  static SystemFakeState* state = new SystemFakeState();
  return *state;
}

// The drive of "... WHERE DriveLetter = 'C:'", or empty.
std::string DriveOf(std::wstring_view wql) {
  constexpr std::wstring_view kWhere = L"DriveLetter = '";
  size_t at = wql.find(kWhere);
  if (at == std::wstring_view::npos) return {};
  // Moves past the opening quote, so that DriveLetter = 'C:' yields the two characters C: up to
  // the closing one. Without a closing quote there is no drive.
  at += kWhere.size();
  size_t end = wql.find(L'\'', at);
  return end == std::wstring_view::npos ? std::string() : Narrow(wql.substr(at, end - at));
}

HRESULT FakeWmiQuery(const wchar_t* name_space, const wchar_t* wql,
                     const std::vector<std::wstring>& properties, system::WmiRows* rows) {
  if (std::wstring_view(name_space) != system::kWmiVolumeEncryptionNamespace) {
    return system::RealSystemCalls().wmi_query(name_space, wql, properties, rows);
  }
  std::lock_guard lock(g_mu);
  // A missing namespace is reported ahead of encryption_failure, so a configured failure shows
  // only when encryption_namespace is true.
  if (!TheState().encryption_namespace) return system::kWmiInvalidNamespace;
  if (TheState().encryption_failure != S_OK) return TheState().encryption_failure;
  auto found = TheState().protection_status.find(DriveOf(wql));
  // An unlisted drive is a successful query with no rows. The lookup respects letter case: with C:
  // listed, c: finds nothing.
  if (found == TheState().protection_status.end()) return S_OK;
  system::WmiRow row;
  for (const std::wstring& name : properties) {
    // Other properties are left out of the row, not set to an empty value.
    if (name == L"ProtectionStatus") row["ProtectionStatus"] = std::to_string(found->second);
  }
  rows->push_back(std::move(row));
  return S_OK;
}

const system::SystemCalls kFakeCalls{&FakeWmiQuery};

void SetState(SystemFakeState state) {
  std::lock_guard lock(g_mu);
  TheState() = std::move(state);
}

}  // namespace

ScopedSystemFake::ScopedSystemFake(SystemFakeState state) {
  SetState(std::move(state));
  system::SetSystemCallsForTesting(&kFakeCalls);
}

ScopedSystemFake::~ScopedSystemFake() { system::SetSystemCallsForTesting(nullptr); }

Status InstallSystemFakeFromJson(const std::string& json_text) {
  auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (!json.is_object())
    return Fail(Errorf("{}: system fake state is not a JSON object", kFakeMarker));
  // Replaces the shared state only once the whole text has been read. encryption_failure has no
  // JSON key, so it stays S_OK here.
  SystemFakeState state;
  try {
    if (json.contains("encryptable_volumes")) {
      for (auto& [drive, status] : json["encryptable_volumes"].items()) {
        state.protection_status[drive] = status.get<uint32_t>();
      }
    }
    if (json.contains("encryption_namespace")) {
      state.encryption_namespace = json["encryption_namespace"].get<bool>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("{}: system fake state: {}", kFakeMarker, e.what()));
  }
  SetState(std::move(state));
  system::SetSystemCallsForTesting(&kFakeCalls);
  return Ok();
}

}  // namespace dz::testing
