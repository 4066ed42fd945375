// Self-upgrade: when the directory offers another build, fetch its installer
// package, check its MD5, its layout and its publisher's signature, and start
// the installer on it, detached, so that stopping and replacing the service
// does not end it. The signature, not the transport or the MD5 that comes
// with the offer, is what protects the device: a package is installed only
// when it carries a valid signature by the key the device trusts
// (publisher_key) over exactly what the installer will install; otherwise the
// offer fails and the package stays in the folder for the operator. An older
// build that is validly signed still installs: a rollback is the directory's
// call.
//
// Packages live in the installers folder of the data folder (emptied at every
// service start), so a repeated offer reuses a package already downloaded. On
// Linux a package is a Debian package "installer-xxxxxxxx.deb" installed with
// "<installer program> -i <package>" ("dpkg" unless $DZ_INSTALLER_COMMAND
// names another program); its members must be laid out as deb_archive.h
// says. Under systemd the installer runs as a transient unit of its own
// (systemd-run --no-block), outside the service's control group; otherwise in
// a session of its own. On Windows a package is a Windows Installer package
// "installer-xxxxxxxx.msi" started as "msiexec /i <package> /qn", detached in
// a process group of its own, and held open against writes and deletion from
// its signature check until msiexec has started.
//
// The folder and every package in it must belong to the service's user and be
// writable by nobody else (on Windows: owned by the service's user, SYSTEM or
// Administrators, with write access for those alone); a package is created
// new (never over an existing path) for every download. So what was checked
// is what runs: the one private copy that was verified is the one installed.
//
// Bounds: a download is at most max_installer_size bytes (a longer one is
// refused from its header or cut off), and the folder as a whole never holds
// more: the oldest packages give way to a download as its bytes arrive. A
// download that fails is deleted at once; a complete package that was refused
// (checksum, layout, signature) stays for the operator.
//
// Offers reach the agent on the conversation's handle loop, which must never
// wait for a download: UpgradeWorker takes the offer there and runs the rest
// on a thread of its own, one download at a time.
//
// Thread safety: an Updater handles one offer at a time (each of the
// worker's offers has one of its own); an UpgradeWorker is safe anywhere.

#ifndef DZ_AUTO_UPDATE_AUTO_UPDATE_H_
#define DZ_AUTO_UPDATE_AUTO_UPDATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace dz::auto_update {

// The setting that names the key the device trusts for packages, shared by
// every backend ($DZ_PUBLISHER_KEY overrides the packaged default):
//   Linux: the OpenPGP key id of the publisher's origin signature, which is
//     also the name of its debsig policy and keyring folders;
//   Windows: the SHA-256 of the Authenticode signer certificate's
//     SubjectPublicKeyInfo, in hexadecimal.
inline constexpr std::string_view kPublisherKeySetting = "publisher_key";

// The configuration key that bounds a download and the installers folder, in
// whole MiB; missing, 0, negative or not a number means the default.
inline constexpr const char kMaxInstallerSizeSetting[] = "max_installer_size";
inline constexpr uint64_t kDefaultMaxInstallerSize = uint64_t{512} << 20;

namespace platform {
// This system's installer program ("dpkg", "msiexec") and the extension of
// its packages ("deb", "msi").
extern const char kInstallerProgram[];
extern const char kPackageExtension[];
// A package kept as it is while it is open: on Windows a handle whose share
// mode denies writes and deletion to everyone (the service included), from
// before its signature check until the installer has started; on Linux an
// open descriptor, the folder's mode being what keeps everyone else out.
class HeldPackage {
 public:
  virtual ~HeldPackage() = default;
};
}  // namespace platform

struct Settings {
  std::string installers_dir;   // the installers folder
  std::string running_version;  // "1.0.0-00220": the build after the hyphen
  // A program without a folder is looked up where this system keeps its own
  // programs (PATH on Linux, the system folder on Windows).
  std::string installer_program = platform::kInstallerProgram;
  std::string package_extension = platform::kPackageExtension;
  std::string systemd_run = "systemd-run";
  // A download that receives no byte for this long is abandoned; there is no
  // limit on the whole transfer.
  Duration stall_limit = std::chrono::seconds(60);
  // The most bytes one download, and the installers folder as a whole, may
  // hold (kMaxInstallerSizeSetting).
  uint64_t max_installer_size = kDefaultMaxInstallerSize;
  // The key the device trusts for packages (kPublisherKeySetting); empty
  // trusts none, so nothing is installed.
  std::string publisher_key{};
  // Linux: the signature verifier and the folders of its policies and
  // keyrings (under $DZ_SYSTEM_ROOT for tests and the demo).
  std::string verifier_program = "/usr/bin/debsig-verify";
  std::string policies_dir = "/etc/debsig/policies";
  std::string keyrings_dir = "/usr/share/debsig/keyrings";
};

// The agent's settings: <data folder>/installers, the agent's version,
// $DZ_INSTALLER_COMMAND as the installer program when set, the packaged
// publisher key unless $DZ_PUBLISHER_KEY names another, the configured
// max_installer_size.
Result<Settings> DefaultSettings();

// The bound in bytes that a max_installer_size value gives: `text` whole MiB,
// or the default (with a warning line) when `text` is not a positive number.
uint64_t MaxInstallerSize(std::string_view text);

// The decimal integer of `text`; 0 for anything that is not one.
int64_t BuildNumber(std::string_view text);

// The build number of a version "1.0.0-00220" (the part after the hyphen).
int64_t RunningBuild(std::string_view version);

// The MD5 of a file's content, as 32 lower-case hexadecimal digits.
Result<std::string> getMd5(const std::string& path);
// The SHA-256 of a file's content, as 64 lower-case hexadecimal digits.
Result<std::string> getSha256(const std::string& path);

// Redirects a download follows; one more fails it.
inline constexpr int kMaxRedirects = 10;

class Updater {
 public:
  // Not copyable: it may hold a package open (HeldPackage).
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}

  // Whether `build_number` is the running build (logged, nothing to do).
  bool IsRunningBuild(std::string_view build_number) const;

  // Handles an offer: nothing for the running build; else fetches the package
  // and starts the installer on it. `ctx` ends the download (and then
  // nothing is installed).
  Status Update(std::string_view major, std::string_view minor, std::string_view hotfix,
                std::string_view build_number, std::string_view url, std::string_view checksum,
                const Context& ctx = Context::Background());

  // A package whose MD5 is `checksum` (exactly, letter case included): one
  // already in the folder, else a fresh download that must match; in both
  // cases laid out as the installer reads it and signed by the trusted
  // publisher. A download that fails is deleted.
  Result<std::string> getFile(std::string_view major, std::string_view minor,
                              std::string_view hotfix, std::string_view build_number,
                              std::string_view url, std::string_view checksum,
                              const Context& ctx = Context::Background());

  // GETs `url` into the new file `path` (0600, created new), whatever the
  // HTTP status (an error page fails the checksum later), with the agent's
  // HTTP client (lib/websocket/http_client.h): proxy from the environment,
  // the certificate authorities of $SSL_CERT_FILE when set, else the
  // system's; at most kMaxRedirects redirects, never from https to http;
  // abandoned when nothing moves for the stall limit, refused or cut off at
  // max_installer_size; older files of the folder deleted, oldest first,
  // while the folder would otherwise hold more than that.
  Status downloadFile(const std::string& path, const std::string& url,
                      const Context& ctx = Context::Background());

  // Starts the installer on `package` without waiting for it; the result says
  // only whether it could be started.
  Status RunInstaller(const std::string& package);

  // The argument vector RunInstaller starts (`under_systemd` chooses the form).
  std::vector<std::string> InstallerCommand(const std::string& package, bool under_systemd) const;

  const Settings& settings() const { return settings_; }

 private:
  std::string newPackagePath() const;
  // `path`, held unchanged (held_) until the installer has started, when its
  // layout and its publisher's signature hold; else why not.
  Result<std::string> checkedPackage(const std::string& path);

  Settings settings_;
  std::unique_ptr<platform::HeldPackage> held_;
};

// An upgrade offer as the directory sends it.
struct Offer {
  std::string major, minor, hotfix, build_number, url, checksum;
};

// Receives an offer's outcome, on the worker's thread.
using UpdateDone = std::function<void(const Status&)>;

// Runs offers off the caller's thread, one download at a time: the same
// package (checksum) offered while it downloads is ignored (logged); another
// offer cancels the running download, which deletes its partial file, and
// starts once that one has ended. Cancelling `parent` (the service stopping)
// ends the download in progress.
class UpgradeWorker {
 public:
  explicit UpgradeWorker(Context parent) : parent_(std::move(parent)) {}
  // Cancels the running offer and waits for its end.
  ~UpgradeWorker();
  UpgradeWorker(const UpgradeWorker&) = delete;
  UpgradeWorker& operator=(const UpgradeWorker&) = delete;

  // Returns at once. The running build is logged and dropped here; anything
  // else goes to a thread of its own that runs Updater::Update and hands its
  // result to `done`.
  void Start(Settings settings, Offer offer, UpdateDone done);

  // Blocks until no offer runs.
  void WaitIdle();

 private:
  struct Job;
  Context parent_;
  std::mutex mu_;
  std::shared_ptr<Job> current_;
};

// The process-wide worker (watching the service context) with the agent's
// settings: the device upgrade handler's entry.
void StartUpdate(Offer offer, UpdateDone done);

// Platform part.
namespace platform {
// Opens `path` so; fails when the file cannot be held (on Windows also when
// someone has it open for writing or deleting).
Result<std::unique_ptr<HeldPackage>> HoldPackage(const std::string& path);
// Creates the folder (0755) when missing and checks that it is a real folder
// of the service's user that nobody else can write to.
Status PrepareFolder(const std::string& dir);
// True for a regular file (not a link) of the service's user that nobody else
// can write to.
bool IsPrivateFile(const std::string& path);
// True when the service runs as a systemd unit.
bool UnderSystemd();
// Starts `argv` in a session (Windows: a process group) of its own, without
// waiting for it to finish.
Status StartDetached(const std::vector<std::string>& argv);
// Runs `argv` and waits for it; an error unless it exits with 0.
Status RunAndWait(const std::vector<std::string>& argv);
// What follows the installer program to install `package`: "-i <package>"
// (dpkg), "/i <package> /qn" (msiexec: install, no user interface).
std::vector<std::string> InstallerArguments(const std::string& package);
// Fills in where this system keeps what the signature check trusts.
void SetTrustDefaults(Settings& settings);
// Ok only when `package` carries a valid signature by settings.publisher_key;
// the error names the reason.
Status VerifyPublisherSignature(const std::string& package, const Settings& settings);
}  // namespace platform

}  // namespace dz::auto_update

#endif  // DZ_AUTO_UPDATE_AUTO_UPDATE_H_
