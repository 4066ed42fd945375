#include "tools/ctl/ctl.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/logger/terminal.h"
#include "lib/utils/data_folder.h"
#include "tools/ctl/exit_codes.h"
#include "tools/ctl/rights.h"
#include "tools/ctl/service_install.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  dedeza-zivodez-ctl provision --tenant NAME --domain HOST[:PORT] [--status WORD]\n"
    "                               [--private-key PEM_FILE] [--public-key-out PEM_FILE]\n"
    "                               [--no-k2] [--enrol ADMIN_URL]\n"
    "  dedeza-zivodez-ctl status [--user NAME] [--json]\n"
    "  dedeza-zivodez-ctl install [--binary AGENT_EXE]   (Windows: register the service)\n"
    "  dedeza-zivodez-ctl uninstall                      (Windows: stop and remove it)\n"
    "  dedeza-zivodez-ctl -h | --help\n"
    "The data folder is $PROGRAMDATA/Brevane/DizaVezereraDered (/var/lib when unset).\n";

using namespace dz::ctl;

// A usage error: the text on standard error.
int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// The commands that read or write the data folder refuse at once without the
// rights to it, instead of failing half-way on a permission error (or, worse,
// reporting a folder they could not read as not provisioned).
bool MayUseDataFolder(std::string_view command) {
  auto folder = dz::utils::GetDataFolder();
  if (folder && HasDataFolderRights(*folder)) return true;
  std::fprintf(stderr, "dedeza-zivodez-ctl %.*s: %s\n", static_cast<int>(command.size()),
               command.data(), NeedsRightsMessage());
  return false;
}

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::fputs(kUsage, stdout);
      return kExitSuccess;
    }
  }
  if (argc < 2) return Usage();
  // The libraries' own lines belong in the agent's log; the operator's
  // terminal shows only their warnings and errors.
  dz::logger::UseTerminal(dz::logger::Level::kWarning);
  std::string_view command = argv[1];
  dz::Status result;
  if (command == "provision") {
    dz::ctl::ProvisionOptions options;
    for (int i = 2; i < argc; ++i) {
      std::string_view arg = argv[i];
      auto value = [&](std::string& out) {
        if (i + 1 >= argc) return false;
        out = argv[++i];
        return true;
      };
      const std::pair<std::string_view, std::string*> valued[] = {
          {"--tenant", &options.tenant},
          {"--domain", &options.domain},
          {"--status", &options.status},
          {"--private-key", &options.private_key_pem_file},
          {"--public-key-out", &options.public_key_out},
          {"--enrol", &options.enrol_url},
      };
      bool ok = false;
      for (auto [flag, field] : valued) {
        if (arg == flag) ok = value(*field);
      }
      if (arg == "--no-k2") {
        options.write_k2 = false;
        ok = true;
      }
      if (!ok) return Usage();
    }
    if (options.tenant.empty() || options.domain.empty()) return Usage();
    if (!MayUseDataFolder(command)) return kExitNeedsRoot;
    result = dz::ctl::Provision(options);
  } else if (command == "status") {
    dz::ctl::StatusOptions options;
    for (int i = 2; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--json") {
        options.json = true;
      } else if (arg == "--user" && i + 1 < argc && argv[i + 1][0] != '\0') {
        options.user = argv[++i];
      } else {
        return Usage();
      }
    }
    if (!MayUseDataFolder(command)) return kExitNeedsRoot;
    result = dz::ctl::PrintStatus(options);
  } else if (command == "install" || command == "uninstall") {
    dz::ctl::InstallOptions options;
    for (int i = 2; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (command == "install" && arg == "--binary" && i + 1 < argc && argv[i + 1][0] != '\0') {
        options.binary_path = argv[++i];
      } else {
        return Usage();
      }
    }
    // Where the package's service manager registers the agent itself.
    if (std::string elsewhere = dz::ctl::ServiceRegistrationElsewhere(); !elsewhere.empty()) {
      std::fprintf(stderr, "dedeza-zivodez-ctl: %s is not needed here: %s\n", argv[1],
                   elsewhere.c_str());
      return kExitUsage;
    }
    result = command == "install" ? dz::ctl::InstallService(options) : dz::ctl::UninstallService();
  } else {
    return Usage();
  }
  if (!result) {
    std::fprintf(stderr, "dedeza-zivodez-ctl: %s\n", result.error().message().c_str());
    return kExitFailed;
  }
  return kExitSuccess;
}
