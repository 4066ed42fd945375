// Device enrolment: the part of provisioning that a directory takes part in.
//
// The device master key and the r-key are created here; the random-key
// database receives its master row (the r-key encrypted with the master
// key), and the directory receives the device's tenant, identifier, public
// key and meta key (the master key encrypted with this device's file key, as
// the agent's DecryptMasterKey opens it). Both keys live in Protector pages
// and are gone when Enrol returns; neither is ever printed.
//
// Thread safety: one call at a time (it writes the data folder).

#ifndef DZ_TOOLS_CTL_ENROL_H_
#define DZ_TOOLS_CTL_ENROL_H_

#include <string>

#include "lib/base/error.h"

namespace dz::ctl {

struct EnrolOptions {
  std::string admin_url;  // the directory's admin interface, "http://127.0.0.1:PORT"
  std::string tenant;
  std::string uuid;            // the device identifier the agent sends
  std::string public_key_pem;  // of the request-signing key
};

// Needs the data folder's file key ("k2" or the derived one) in place.
Status Enrol(const EnrolOptions& options);

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_ENROL_H_
