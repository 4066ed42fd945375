// pam_driver CONFDIR USER: runs the "dz-test" PAM service of CONFDIR
// (pam_start_confdir) for USER with the password read from standard input,
// as a login program does, and exits with pam_authenticate's result (200
// when the stack cannot be started). A separate program so that a test can
// hand it its own environment and preloaded libraries.

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int Converse(int n, const pam_message** msg, pam_response** resp, void* data) {
  const auto* password = static_cast<const std::string*>(data);
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = strdup(password->c_str());
  }
  *resp = out;
  return PAM_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string password;
  std::getline(std::cin, password);
  pam_conv conv{Converse, &password};
  pam_handle_t* pamh = nullptr;
  if (pam_start_confdir("dz-test", argv[2], &conv, argv[1], &pamh) != PAM_SUCCESS) _exit(200);
  int rc = pam_authenticate(pamh, 0);
  pam_end(pamh, rc);
  // _exit: libpam has unloaded the module, and the thread-local entry it
  // leaves behind would trip LeakSanitizer's walk at a normal exit.
  _exit(rc);
}
