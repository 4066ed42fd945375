#include "lib/auto_update/auto_update.h"
#include "lib/logger/components.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "lib/auto_update/auto_update_log.h"
#include "lib/base/decimal.h"
#include "lib/base/file.h"
#include "lib/crypto/encoding.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/version.h"
#include "lib/websocket/http_client.h"

namespace dz::auto_update {

DZ_PACKAGE_LOGGER(Log, "lib_auto_update")

namespace {

// The digest `md` of a file's content, as lower-case hexadecimal digits.
Result<std::string> FileDigest(const std::string& path, const EVP_MD* md, const char* name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read the file", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return Fail(Errorf("{} unavailable", name));
  }
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return Fail(Errorf("read {}: input/output error", path));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail(Errorf("{} failed", name));
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

Result<Settings> DefaultSettings() {
  auto dir = utils::GetDataFolder("installers");
  if (!dir) return Fail(dir.error());
  Settings s{.installers_dir = *dir, .running_version = utils::kAgentVersion};
  if (const char* program = std::getenv("DZ_INSTALLER_COMMAND"); program && *program) {
    s.installer_program = program;
  }
  s.publisher_key = DZ_PACKAGED_PUBLISHER_KEY;
  if (const char* key = std::getenv("DZ_PUBLISHER_KEY"); key && *key) s.publisher_key = key;
  platform::SetTrustDefaults(s);
  return s;
}

int64_t BuildNumber(std::string_view text) { return ParseDecimal(text).value_or(0); }

int64_t RunningBuild(std::string_view version) {
  const size_t hyphen = version.find('-');
  return BuildNumber(hyphen == std::string_view::npos ? std::string_view()
                                                      : version.substr(hyphen + 1));
}

Result<std::string> getMd5(const std::string& path) { return FileDigest(path, EVP_md5(), "md5"); }

Result<std::string> getSha256(const std::string& path) {
  return FileDigest(path, EVP_sha256(), "sha256");
}

std::string Updater::newPackagePath() const {
  // The first 8 hexadecimal digits of a random (version 4) UUID are 32 random
  // bits; take those bits directly.
  unsigned char random[4] = {};
  if (RAND_bytes(random, sizeof random) != 1) {
    LOG_WARNING(Log(), "RAND_bytes failed; the package name is less random");
  }
  return (std::filesystem::path(settings_.installers_dir) /
          fmt::format("installer-{}.{}",
                      crypto::HexEncode(
                          std::string_view(reinterpret_cast<const char*>(random), sizeof random)),
                      settings_.package_extension))
      .string();
}

Status Updater::Update(std::string_view major, std::string_view minor, std::string_view hotfix,
                       std::string_view build_number, std::string_view url,
                       std::string_view checksum) {
  const int64_t running = RunningBuild(settings_.running_version);
  const int64_t offered = BuildNumber(build_number);
  if (offered == running) {
    LOG_INFO(Log(), "deviceUpgrade version is the same as current version {}", build_number);
    return Ok();
  }
  LOG_INFO(Log(), "deviceUpgrade from '{}' to '{}'", running, offered);
  auto package = getFile(major, minor, hotfix, build_number, url, checksum);
  if (!package) {
    LOG_ERROR(Log(), "getFile failed, {}", package.error());
    return Fail(package.error());
  }
  LOG_INFO(Log(), "RunInstaller '{}'", *package);
  if (auto st = RunInstaller(*package); !st) {
    LOG_ERROR(Log(), "RunInstaller failed for '{}'", *package);
    return st;
  }
  return Ok();
}

Result<std::string> Updater::getFile(std::string_view, std::string_view, std::string_view,
                                     std::string_view, std::string_view url,
                                     std::string_view checksum) {
  const std::string& dir = settings_.installers_dir;
  if (auto st = platform::PrepareFolder(dir); !st) return Fail(st.error());
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return Fail(Errorf("open {}: {}", dir, ec.message()));
  for (const auto& entry : entries) {
    const std::string path = entry.path().string();
    if (entry.is_directory(ec)) continue;
    // Only a package this service wrote itself may be reused.
    if (!platform::IsPrivateFile(path)) continue;
    auto md5 = getMd5(path);
    if (md5 && *md5 == checksum) {
      LOG_INFO(Log(), "md5 of '{}' match, use it", path);
      return checkedPackage(path);
    }
  }
  const std::string path = newPackagePath();
  LOG_INFO(Log(), "No md5-matched file exists, download from '{}' to '{}'", url, path);
  if (auto st = downloadFile(path, std::string(url)); !st) return Fail(st.error());
  auto md5 = getMd5(path);
  if (!md5) return Fail(md5.error());
  if (*md5 != checksum) {
    return Fail(Errorf("file checksum not match for '{}': '{}' != '{}'", path, *md5, checksum));
  }
  // MD5 only matches the offer against itself; the SHA-256 lets an operator
  // compare the file with the publisher's own record.
  auto sha256 = getSha256(path);
  if (!sha256) return Fail(sha256.error());
  LOG_INFO(Log(), "downloaded '{}': md5 {}, sha256 {}", path, *md5, *sha256);
  return checkedPackage(path);
}

Result<std::string> Updater::checkedPackage(const std::string& path) const {
  if (auto st = platform::VerifyPublisherSignature(path, settings_); !st) {
    return Fail(Wrapf(st.error(), "package '{}' refused: {}", path, st.error()));
  }
  return path;
}

Status Updater::downloadFile(const std::string& path, const std::string& url) {
  auto file = File::Open(path, kOpenWrite | kOpenCreate | kOpenExclusive, 0600);
  if (!file) return Fail(file.error());
  websocket::HttpRequest request;
  request.url = url;
  request.max_redirects = kMaxRedirects;
  request.stall_limit = settings_.stall_limit;
  // Whatever the status, the body is the file: an error page fails the
  // checksum afterwards.
  auto status =
      websocket::HttpFetch(request, [&file](std::string_view piece) { return file->Write(piece); });
  (void)file->Sync();
  (void)file->Close();
  if (!status) return Fail(status.error());
  return Ok();
}

std::vector<std::string> Updater::InstallerCommand(const std::string& package,
                                                   bool under_systemd) const {
  std::vector<std::string> argv;
  if (under_systemd) {
    // A transient unit of its own: stopping or replacing this service's unit
    // must not end the installer that is replacing it.
    argv = {settings_.systemd_run, "--no-block", "--collect", "--quiet", "--"};
  }
  argv.push_back(settings_.installer_program);
  for (std::string& arg : platform::InstallerArguments(package)) argv.push_back(std::move(arg));
  return argv;
}

Status Updater::RunInstaller(const std::string& package) {
  if (platform::UnderSystemd()) return platform::RunAndWait(InstallerCommand(package, true));
  return platform::StartDetached(InstallerCommand(package, false));
}

Status Update(std::string_view major, std::string_view minor, std::string_view hotfix,
              std::string_view build_number, std::string_view url, std::string_view checksum) {
  auto settings = DefaultSettings();
  if (!settings) {
    LOG_ERROR(Log(), "getFile failed, {}", settings.error());
    return Fail(settings.error());
  }
  return Updater(std::move(*settings)).Update(major, minor, hotfix, build_number, url, checksum);
}

}  // namespace dz::auto_update
