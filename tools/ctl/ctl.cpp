/*
 * Turns the command line into one call of Provision, PrintStatus, InstallService or
 * UninstallService and that call's outcome into the exit status. main picks the command from
 * argv[1], and the matching Run function walks the remaining arguments through a shared Options
 * cursor, which its lambda moves on when an option takes a value. The whole line is parsed before
 * the data folder's rights are checked, and both come before the work, so a mistyped option
 * changes nothing. Errors go to standard error; help and the version go to standard output.
 */
#include "tools/ctl/ctl.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/logger/terminal.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/version.h"
#include "tools/ctl/exit_codes.h"
#include "tools/ctl/rights.h"
#include "tools/ctl/service_install.h"

namespace {

using namespace dz::ctl;

// Printed to standard output for help and to standard error after a usage error. The exit statuses
// named at its end restate exit_codes.h and have to change with it.
constexpr char kUsageText[] =
    "usage:\n"
    "  dedeza-zivodez-ctl provision --tenant NAME --domain HOST[:PORT] [--status WORD]\n"
    "                               [--private-key PEM_FILE] [--public-key-out PEM_FILE]\n"
    "                               [--no-k2] [--enrol ADMIN_URL] [--force]\n"
    "  dedeza-zivodez-ctl status [--user NAME] [--json]\n"
    "  dedeza-zivodez-ctl install [--binary AGENT_EXE]   (Windows: register the service)\n"
    "  dedeza-zivodez-ctl uninstall                      (Windows: stop and remove it)\n"
    "  dedeza-zivodez-ctl -h | --help | --version\n"
    "The data folder is $PROGRAMDATA/Brevane/DizaVezereraDered (/var/lib when unset).\n"
    "Exit status: 0 done (status: healthy), 1 failed (status: degraded), 2 usage error,\n"
    "3 not provisioned or unusable, 4 needs root.\n";

// A usage error: what was wrong and the usage on standard error.
int Usage(std::string_view what) {
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "dedeza-zivodez-ctl: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// A command's end: its error, if any, on standard error.
int Finish(const dz::Status& result) {
  if (result) return kSuccess;
  std::fprintf(stderr, "dedeza-zivodez-ctl: %s\n", result.error().message().c_str());
  return kFailed;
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

// Reads `command`'s options from argv[2...]; an empty answer means they
// were all understood, else it names the first that was not.
class Options {
 public:
  Options(int argc, char** argv) : argc_(argc), argv_(argv) {}
  template <typename Handle>
  std::string Parse(std::string_view command, Handle handle) {
    // The index is a member so that handle can consume the next argument through Value(). For
    // "provision --tenant acme --force", i_ is 2 at --tenant, Value() moves it to 3, and the loop
    // goes on with --force at 4.
    for (i_ = 2; i_ < argc_; ++i_) {
      std::string_view arg = argv_[i_];
      std::string problem = handle(arg);
      if (!problem.empty()) return fmt::format("{}: {}", command, problem);
    }
    return {};
  }
  // The value after the current option; empty when there is none.
  std::optional<std::string> Value() {
    // An empty argument counts as a missing one: --user "" ends in "--user needs a value". The
    // index stays put in that case.
    if (i_ + 1 >= argc_ || argv_[i_ + 1][0] == '\0') return std::nullopt;
    return std::string(argv_[++i_]);
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 2;
};

std::string Unknown(std::string_view arg) { return fmt::format("unknown option \"{}\"", arg); }
std::string NeedsValue(std::string_view arg) { return fmt::format("{} needs a value", arg); }

int RunProvision(Options& args) {
  ProvisionOptions options;
  std::string problem = args.Parse("provision", [&](std::string_view arg) -> std::string {
    // Options that take a value, each with the field it fills; an option given twice keeps the
    // last value.
    const std::pair<std::string_view, std::string*> valued[] = {
        {"--tenant", &options.tenant},
        {"--domain", &options.domain},
        {"--status", &options.status},
        {"--private-key", &options.private_key_pem_file},
        {"--public-key-out", &options.public_key_out},
        {"--enrol", &options.enrol_url},
    };
    for (auto [flag, field] : valued) {
      if (arg != flag) continue;
      auto value = args.Value();
      if (!value) return NeedsValue(arg);
      *field = *value;
      return {};
    }
    if (arg == "--no-k2") {
      options.write_k2 = false;
    } else if (arg == "--force") {
      options.force = true;
    } else {
      return Unknown(arg);
    }
    return {};
  });
  // Only the first problem is reported, since each check runs only while none has been found.
  if (problem.empty() && options.tenant.empty()) problem = "provision: --tenant is missing";
  if (problem.empty() && options.domain.empty()) problem = "provision: --domain is missing";
  if (problem.empty()) {
    // Provision repeats this check and the next, but a failure there would end through Finish with
    // 1; caught here, a domain such as host:70000 ends with 2 and the usage text.
    if (auto st = CheckTenant(options.tenant); !st) problem = "provision: " + st.error().message();
  }
  if (problem.empty()) {
    if (auto st = CheckDomain(options.domain); !st) problem = "provision: " + st.error().message();
  }
  if (!problem.empty()) return Usage(problem);
  if (!MayUseDataFolder("provision")) return kNeedsRoot;
  return Finish(Provision(options));
}

int RunStatus(Options& args) {
  StatusOptions options;
  std::string problem = args.Parse("status", [&](std::string_view arg) -> std::string {
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--user") {
      auto value = args.Value();
      if (!value) return NeedsValue(arg);
      options.user = *value;
    } else {
      return Unknown(arg);
    }
    return {};
  });
  if (!problem.empty()) return Usage(problem);
  if (!MayUseDataFolder("status")) return kNeedsRoot;
  // PrintStatus already answers an exit status, so it does not pass through Finish.
  return PrintStatus(options);
}

int RunInstall(std::string_view command, Options& args) {
  InstallOptions options;
  std::string problem = args.Parse(command, [&](std::string_view arg) -> std::string {
    // uninstall shares this parser but has no options, so --binary is unknown to it.
    if (command == "install" && arg == "--binary") {
      auto value = args.Value();
      if (!value) return NeedsValue(arg);
      options.binary_path = *value;
      return {};
    }
    return Unknown(arg);
  });
  if (!problem.empty()) return Usage(problem);
  // Where the package's service manager registers the agent itself.
  if (std::string elsewhere = ServiceRegistrationElsewhere(); !elsewhere.empty()) {
    std::fprintf(stderr, "dedeza-zivodez-ctl: %.*s is not needed here: %s\n",
                 static_cast<int>(command.size()), command.data(), elsewhere.c_str());
    return kUsage;
  }
  return Finish(command == "install" ? InstallService(options) : UninstallService());
}

}  // namespace

int main(int argc, char** argv) {
  // Help wins wherever it stands, even after an unknown command or a bad option, so this scan
  // comes before any parsing.
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::fputs(kUsageText, stdout);
      return kSuccess;
    }
  }
  // With further arguments --version is treated as an unknown command.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("dedeza-zivodez-ctl %s\n", dz::utils::kAgentVersion);
    return kSuccess;
  }
  if (argc < 2) return Usage("no command");
  // The libraries' own lines belong in the agent's log; the operator's
  // terminal shows only their warnings and errors.
  dz::logger::UseTerminal(dz::logger::Level::kWarning);
  std::string_view command = argv[1];
  Options args(argc, argv);
  if (command == "provision") return RunProvision(args);
  if (command == "status") return RunStatus(args);
  if (command == "install" || command == "uninstall") return RunInstall(command, args);
  return Usage(
      fmt::format("unknown command \"{}\" (provision, status, install, uninstall)", command));
}
