#include "tools/ctl/ctl.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  dedeza-zivodez-ctl provision --tenant NAME --domain HOST[:PORT] [--status WORD]\n"
    "                               [--private-key PEM_FILE] [--no-k2]\n"
    "  dedeza-zivodez-ctl status\n"
    "The data folder is $PROGRAMDATA/Brevane/DizaVezereraDered (/var/lib when unset).\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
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
      bool ok = true;
      if (arg == "--tenant")
        ok = value(options.tenant);
      else if (arg == "--domain")
        ok = value(options.domain);
      else if (arg == "--status")
        ok = value(options.status);
      else if (arg == "--private-key")
        ok = value(options.private_key_pem_file);
      else if (arg == "--no-k2")
        options.write_k2 = false;
      else
        ok = false;
      if (!ok) return Usage();
    }
    if (options.tenant.empty() || options.domain.empty()) return Usage();
    result = dz::ctl::Provision(options);
  } else if (command == "status") {
    result = dz::ctl::PrintStatus();
  } else {
    return Usage();
  }
  if (!result) {
    std::fprintf(stderr, "dedeza-zivodez-ctl: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
