/*
 * Carries out an offered upgrade: finds or downloads the package, checks it and starts its
 * installer. StartUpdate gathers the settings and hands the offer to one process-wide
 * UpgradeWorker, where a new offer cancels the one in progress and waits for it to finish. The
 * Updater then compares the package's MD5 with the offer, holds the file, verifies the publisher's
 * signature and only then runs the installer. That order matters: the hold is taken before the
 * signature check and kept until the start has been tried.
 */
#include "lib/auto_update/auto_update.h"
#include "lib/base/path.h"
#include "lib/logger/components.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "lib/auto_update/auto_update_log.h"
#include "lib/base/decimal.h"
#include "lib/base/file.h"
#include "lib/crypto/encoding.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/service_context.h"
#include "lib/utils/version.h"
#include "lib/websocket/http_client.h"

namespace dz::auto_update {

DZ_PACKAGE_LOGGER(Log, "lib_auto_update")

namespace {

// The digest `md` of a file's content, as lower-case hexadecimal digits.
Result<std::string> FileDigest(const std::string& path, const EVP_MD* md, const char* name) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read the file", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return Fail(Errorf("{} unavailable", name));
  }
  // The file is read in pieces of 64 KiB, so the size of a package does not affect the memory
  // used.
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. A file of 100 KiB gives 64 KiB, then 36 KiB, and then the loop ends.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // The loop ends the same way at the end of the file and on a read error. Without this test an
  // error would yield the digest of only the first part.
  if (in.bad()) return Fail(Errorf("read {}: input/output error", path));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail(Errorf("{} failed", name));
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The regular files of the installers folder, oldest first, and what they
// hold: what gives way when a download needs room.
class FolderBudget {
 public:
  FolderBudget(const std::string& dir, const std::string& download, uint64_t limit)
      : limit_(limit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(dir), ec)) {
      // The file being downloaded is left out: MakeRoom gets its size as `written`, and it must
      // not be deleted to make room for itself.
      if (entry.path() == PathFromUtf8(download) || !entry.is_regular_file(ec)) continue;
      const auto size = entry.file_size(ec);
      const auto time = entry.last_write_time(ec);
      if (ec) continue;
      files_.push_back({PathToUtf8(entry.path()), size, time});
      held_ += size;
    }
    std::sort(files_.begin(), files_.end(),
              [](const Kept& a, const Kept& b) { return a.time < b.time; });
  }

  // Deletes the oldest files while the folder and a download of `written`
  // bytes would together hold more than the limit.
  void MakeRoom(uint64_t written) {
    // With a limit of 100, files of 40 (oldest) and 50 and a download that has reached 30, the
    // total is 120. The oldest goes, and 50 + 30 fits. `next_` keeps its place between calls, so a
    // file is tried once; when none is left the loop ends even if the download alone is above the
    // limit.
    while (held_ + written > limit_ && next_ < files_.size()) {
      const Kept& oldest = files_[next_++];
      std::error_code ec;
      std::filesystem::remove(PathFromUtf8(oldest.path), ec);
      held_ -= oldest.size;
      LOG_INFO(Log(), "'{}' deleted to make room for the download", oldest.path);
    }
  }

 private:
  struct Kept {
    std::string path;
    uint64_t size;
    std::filesystem::file_time_type time;
  };
  uint64_t limit_;
  uint64_t held_ = 0;
  std::vector<Kept> files_;
  size_t next_ = 0;
};

}  // namespace

uint64_t MaxInstallerSize(std::string_view text) {
  // Far above any package, and far from overflowing once counted in bytes.
  constexpr int64_t kLargestMiB = int64_t{1} << 30;
  auto mib = ParseDecimal(text);
  // The range is checked before the cast and the shift. "3" gives 3 << 20 = 3145728 bytes, and the
  // largest value accepted gives 2^50, far inside 64 bits. Zero, negative numbers and unreadable
  // text fall through to the default.
  if (mib && *mib > 0 && *mib <= kLargestMiB) return static_cast<uint64_t>(*mib) << 20;
  LOG_WARNING(Log(), "{} '{}' is not a whole number of MiB above 0, using the default {} MiB",
              kMaxInstallerSizeSetting, text, kDefaultMaxInstallerSize >> 20);
  return kDefaultMaxInstallerSize;
}

Result<Settings> DefaultSettings() {
  auto dir = utils::GetDataFolder("installers");
  if (!dir) return Fail(dir.error());
  Settings s{.installers_dir = *dir, .running_version = utils::kAgentVersion};
  // A variable that is set but empty counts as not set, here and for the publisher key below.
  if (const char* program = std::getenv("DZ_INSTALLER_COMMAND"); program && *program) {
    s.installer_program = program;
  }
  s.publisher_key = DZ_PACKAGED_PUBLISHER_KEY;
  // The packaged key is the default, and the environment replaces it.
  if (const char* key = std::getenv("DZ_PUBLISHER_KEY"); key && *key) s.publisher_key = key;
  if (auto size = utils::GetConfig(kMaxInstallerSizeSetting); size) {
    s.max_installer_size = MaxInstallerSize(*size);
  }
  // Runs last, so the platform code gets the settings with the overrides already applied.
  platform::SetTrustDefaults(s);
  return s;
}

// Text that cannot be read as a number counts as build 0.
int64_t BuildNumber(std::string_view text) { return ParseDecimal(text).value_or(0); }

// The build is what follows the first hyphen: "1.2.3-45" gives 45, and a version without a hyphen
// gives 0.
int64_t RunningBuild(std::string_view version) {
  const size_t hyphen = version.find('-');
  return BuildNumber(hyphen == std::string_view::npos ? std::string_view()
                                                      : version.substr(hyphen + 1));
}

Result<std::string> getMd5(const std::string& path) { return FileDigest(path, EVP_md5(), "md5"); }

Result<std::string> getSha256(const std::string& path) {
  return FileDigest(path, EVP_sha256(), "sha256");
}

// The four bytes become eight digits in the name. Should a name already exist, downloadFile
// refuses to open it, so a collision ends in an error and not in an overwritten package.
std::string Updater::newPackagePath() const {
  // The first 8 hexadecimal digits of a random (version 4) UUID are 32 random
  // bits; take those bits directly.
  unsigned char random[4] = {};
  if (RAND_bytes(random, sizeof random) != 1) {
    LOG_WARNING(Log(), "RAND_bytes failed; the package name is less random");
  }
  return PathToUtf8(
      PathFromUtf8(settings_.installers_dir) /
      PathFromUtf8(fmt::format(
          "installer-{}.{}",
          crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random)),
          settings_.package_extension)));
}

bool Updater::IsRunningBuild(std::string_view build_number) const {
  // Only equality is tested. An offer of a lower build is carried out just like one of a higher
  // build.
  if (BuildNumber(build_number) != RunningBuild(settings_.running_version)) return false;
  LOG_INFO(Log(), "deviceUpgrade version is the same as current version {}", build_number);
  return true;
}

Status Updater::Update(std::string_view major, std::string_view minor, std::string_view hotfix,
                       std::string_view build_number, std::string_view url,
                       std::string_view checksum, const Context& ctx) {
  if (IsRunningBuild(build_number)) return Ok();
  LOG_INFO(Log(), "deviceUpgrade from '{}' to '{}'", RunningBuild(settings_.running_version),
           BuildNumber(build_number));
  auto package = getFile(major, minor, hotfix, build_number, url, checksum, ctx);
  if (!package) {
    LOG_ERROR(Log(), "getFile failed, {}", package.error());
    return Fail(package.error());
  }
  // A later offer took over while this package was checked.
  if (ctx.Done()) {
    // This is the last point at which a cancelled offer stops; once the installer has been
    // started, the context no longer has a say. The hold taken by checkedPackage must be given up
    // on this path too.
    held_.reset();
    return Fail(Error("the offer was superseded before its installer started"));
  }
  LOG_INFO(Log(), "RunInstaller '{}'", *package);
  Status started = RunInstaller(*package);
  held_.reset();  // the installer has started (or could not): the package may go
  if (!started) {
    LOG_ERROR(Log(), "RunInstaller failed for '{}'", *package);
    return started;
  }
  return Ok();
}

// The version parts and the build number are unnamed because they play no role in the choice: a
// package is identified by its checksum alone.
Result<std::string> Updater::getFile(std::string_view, std::string_view, std::string_view,
                                     std::string_view, std::string_view url,
                                     std::string_view checksum, const Context& ctx) {
  const std::string& dir = settings_.installers_dir;
  if (auto st = platform::PrepareFolder(dir); !st) return Fail(st.error());
  std::error_code ec;
  std::filesystem::directory_iterator entries(PathFromUtf8(dir), ec);
  if (ec) return Fail(Errorf("open {}: {}", dir, ec.message()));
  for (const auto& entry : entries) {
    const std::string path = PathToUtf8(entry.path());
    if (entry.is_directory(ec)) continue;
    // Only a package this service wrote itself may be reused.
    if (!platform::IsPrivateFile(path)) continue;
    auto md5 = getMd5(path);
    // The comparison is exact and FileDigest writes lower-case digits, so the offer's checksum
    // must be in lower case to match. A file that cannot be read is simply passed over.
    if (md5 && *md5 == checksum) {
      LOG_INFO(Log(), "md5 of '{}' match, use it", path);
      // A reused package goes through the same hold and signature check as a fresh download.
      return checkedPackage(path);
    }
  }
  const std::string path = newPackagePath();
  LOG_INFO(Log(), "No md5-matched file exists, download from '{}' to '{}'", url, path);
  if (auto st = downloadFile(path, std::string(url), ctx); !st) {
    // Half a package is of no use to anyone, and repeated failures must not
    // fill the disk.
    std::filesystem::remove(PathFromUtf8(path), ec);
    return Fail(st.error());
  }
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

Result<std::string> Updater::checkedPackage(const std::string& path) {
  // Holding comes before verifying, so that the signature check applies to the file already held.
  // `held_` is set only when both succeed; after a refused signature the local hold ends with this
  // method.
  auto held = platform::HoldPackage(path);
  if (!held) return Fail(Wrapf(held.error(), "package '{}' refused: {}", path, held.error()));
  if (auto st = platform::VerifyPublisherSignature(path, settings_); !st) {
    return Fail(Wrapf(st.error(), "package '{}' refused: {}", path, st.error()));
  }
  held_ = std::move(*held);
  return path;
}

Status Updater::downloadFile(const std::string& path, const std::string& url, const Context& ctx) {
  // Exclusive creation makes the open fail if the path exists, so the download goes into a new
  // file of its own.
  auto file = File::Open(path, kOpenWrite | kOpenCreate | kOpenExclusive, 0600);
  if (!file) return Fail(file.error());
  websocket::HttpRequest request;
  request.url = url;
  request.max_redirects = kMaxRedirects;
  request.stall_limit = settings_.stall_limit;
  request.max_body_size = settings_.max_installer_size;
  request.ctx = ctx;
  // One setting bounds two things: the size of the body, and the total of the folder including
  // this download.
  FolderBudget budget(settings_.installers_dir, path, settings_.max_installer_size);
  uint64_t written = 0;
  // Whatever the status, the body is the file: an error page fails the
  // checksum afterwards.
  auto status = websocket::HttpFetch(request, [&](std::string_view piece) {
    written += piece.size();
    // Room is made before the piece is written, so older packages give way before the new bytes
    // need the space.
    budget.MakeRoom(written);
    return file->Write(piece);
  });
  (void)file->Sync();
  (void)file->Close();
  if (!status) return Fail(status.error());
  return Ok();
}

std::vector<std::string> Updater::InstallerCommand(const std::string& package,
                                                   bool under_systemd) const {
  std::vector<std::string> argv;
  // The final "--" ends the options of systemd-run; what follows is the installer's command line,
  // whose own options are left alone.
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
  // Waiting is short in this case: with --no-block, systemd-run returns once the unit is queued,
  // without waiting for the installer. Its result tells whether the start was accepted.
  if (platform::UnderSystemd()) return platform::RunAndWait(InstallerCommand(package, true));
  return platform::StartDetached(InstallerCommand(package, false));
}

// The state of one accepted offer, shared by the worker, the offer's own thread and the thread of
// the next offer, hence held by shared_ptr. `finished` goes from false to true once and never
// back.
struct UpgradeWorker::Job {
  std::string checksum;
  CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
  void WaitFinished() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return finished; });
  }
};

UpgradeWorker::~UpgradeWorker() {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    job = current_;
  }
  if (!job) return;
  job->cancel();
  // Waiting for the newest job is enough. Its thread first waits for the job before it, so once it
  // has finished the earlier ones have too. The worker's mutex is already released, so the wait
  // does not block other users of it.
  job->WaitFinished();
}

void UpgradeWorker::Start(Settings settings, Offer offer, UpdateDone done) {
  auto updater = std::make_shared<Updater>(std::move(settings));
  // Decided before a job exists, so an offer of the running build does not disturb a download in
  // progress. `done` is then called on the caller's thread.
  if (updater->IsRunningBuild(offer.build_number)) {
    if (done) done(Ok());
    return;
  }
  auto [ctx, cancel] = Context::WithCancel(parent_);
  auto job = std::make_shared<Job>();
  job->checksum = offer.checksum;
  job->cancel = cancel;
  std::shared_ptr<Job> previous;
  {
    std::lock_guard lock(mu_);
    previous = current_;
    if (previous) {
      // The worker's mutex is taken first and the job's second. Finish and WaitFinished take only
      // the job's, so the two cannot deadlock.
      std::lock_guard held(previous->mu);
      // A finished job no longer counts as in progress, so the same package can be offered again
      // after a failure.
      if (previous->finished) previous.reset();
    }
    // The test and the assignment of `current_` share one lock; otherwise two simultaneous offers
    // of the same package could both pass. An offer dropped by this test does not have its `done`
    // called.
    if (previous && previous->checksum == offer.checksum) {
      LOG_INFO(Log(), "deviceUpgrade ignored, the same package is downloading");
      return;
    }
    current_ = job;
  }
  if (previous) {
    LOG_INFO(Log(), "deviceUpgrade cancels the download in progress");
    previous->cancel();
  }
  // Detached: the service may stop while a package is being verified, and
  // the service's stop bound must not wait for that. The job's context ends
  // its download.
  std::thread([updater, offer = std::move(offer), done = std::move(done), ctx = ctx, job,
               previous] {
    // Two updaters must not work in the installers folder at once, since one's FolderBudget could
    // delete the other's package. If B replaces A and C replaces B, then B waits for A and C waits
    // for B.
    if (previous) previous->WaitFinished();
    Status st = updater->Update(offer.major, offer.minor, offer.hotfix, offer.build_number,
                                offer.url, offer.checksum, ctx);
    // Called before Finish, so WaitIdle and the destructor return only after the callback has. For
    // the same reason the callback must not wait for this worker: it would wait for itself.
    if (done) done(st);
    job->cancel();  // releases the context
    job->Finish();
  }).detach();
}

void UpgradeWorker::WaitIdle() {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    job = current_;
  }
  // Covers the job that was current when the lock was held; an offer started later is not waited
  // for.
  if (job) job->WaitFinished();
}

void StartUpdate(Offer offer, UpdateDone done) {
  // Never destroyed: its offers' threads may outlive the service's stop.
  static UpgradeWorker* const worker = new UpgradeWorker(utils::ServiceContext());
  // The settings are read anew for each offer, so a changed configuration applies from the next
  // one.
  auto settings = DefaultSettings();
  if (!settings) {
    LOG_ERROR(Log(), "getFile failed, {}", settings.error());
    if (done) done(Fail(settings.error()));
    return;
  }
  worker->Start(std::move(*settings), std::move(offer), std::move(done));
}

}  // namespace dz::auto_update
