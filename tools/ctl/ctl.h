// dedeza-zivodez-ctl: provisioning and a read-only status view of the data
// folder ($PROGRAMDATA/Brevane/DizaVezereraDered).

#ifndef DZ_TOOLS_CTL_CTL_H_
#define DZ_TOOLS_CTL_CTL_H_

#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz::ctl {

struct ProvisionOptions {
  std::string tenant;
  std::string domain;
  std::string status = "newly_installed";
  std::string private_key_pem_file;  // PEM of the request-signing key; empty: none
  std::string public_key_out;        // where to write the public key PEM; empty: nowhere
  bool write_k2 = true;              // a random file key instead of the derived one
  std::string enrol_url;             // a directory's admin interface; empty: no enrolment
  bool force = false;                // replace a provisioned data folder
};

// "HOST[:PORT]": a host name, an IPv4 address or a bracketed IPv6 address,
// and a port of 1 to 65535; the error names what is wrong.
Status CheckDomain(std::string_view domain);
// Not empty, no control characters.
Status CheckTenant(std::string_view tenant);

// Writes a data folder as the installation does: the log folder, the status,
// the tenant and domain keys, the layout version, the file key and encrypted
// signing key, and the first device signature. With an enrol URL also the
// device master key, the r-key and the random-key database's master row, and
// the device is enrolled with that directory (enrol.h) before the status is
// written.
//
// Everything is written into a private folder beside the data folder, which
// takes the data folder's place only when every step has succeeded: a
// failure leaves the data folder as it was. A data folder that is already
// provisioned is refused unless `force`, which says what it replaces.
Status Provision(const ProvisionOptions& options);

struct StatusOptions {
  std::string user;   // also whether this user can sign in offline; empty: no user
  bool json = false;  // one JSON object instead of text
};

// Prints the operator's view: the device status, whether the agent runs and
// is connected (asked over the sign-in socket), the last session's start,
// pending activities, the last error lines and what the data folder holds.
// Never writes, and reads no secret the command does not already have.
// Answers the exit status of exit_codes.h: healthy, degraded, or not
// provisioned.
int PrintStatus(const StatusOptions& options);

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_CTL_H_
