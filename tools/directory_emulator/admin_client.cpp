#include "tools/directory_emulator/admin_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace dz::emulator {
namespace {

constexpr long kTimeoutSeconds = 60;

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Result<Easy> NewEasy(const std::string& url, HttpReply& reply) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(Error("curl_easy_init failed"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");  // loopback only, never a proxy
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  return curl;
}

Result<HttpReply> Perform(CURL* curl, HttpReply& reply, std::string_view url) {
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) return Fail(Errorf("{}: {}", url, curl_easy_strerror(rc)));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return std::move(reply);
}

}  // namespace

Result<HttpReply> AdminRequest(std::string_view base_url, std::string_view method,
                               std::string_view path, std::string_view body) {
  std::string url = std::string(base_url) + std::string(path);
  HttpReply reply;
  auto curl = NewEasy(url, reply);
  if (!curl) return Fail(curl.error());
  std::string verb(method);
  curl_easy_setopt(curl->get(), CURLOPT_CUSTOMREQUEST, verb.c_str());
  Headers headers(curl_slist_append(nullptr, "Content-Type: application/json"),
                  curl_slist_free_all);
  if (!body.empty() || verb == "POST" || verb == "PUT") {
    curl_easy_setopt(curl->get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl->get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl->get(), CURLOPT_HTTPHEADER, headers.get());
  return Perform(curl->get(), reply, url);
}

Result<HttpReply> HttpsGet(std::string_view url_text, std::string_view ca_file) {
  std::string url(url_text);
  std::string ca(ca_file);
  HttpReply reply;
  auto curl = NewEasy(url, reply);
  if (!curl) return Fail(curl.error());
  curl_easy_setopt(curl->get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl->get(), CURLOPT_CAPATH, nullptr);
  return Perform(curl->get(), reply, url);
}

}  // namespace dz::emulator
