// The conversation's round trip over a real TLS WebSocket on loopback: the
// directory sends one message, the handle loop runs the placeholder handler
// and answers, the directory reads the answer. Reports p50 and p99 over
// 1,000 messages per run.

#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/crypto/encoding.h"
#include "lib/handler/device_handlers.h"
#include "lib/logger/logger.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/dial.h"
#include "tests/support/temp_dir.h"
#include "tests/websocket/tls_peer.h"

namespace dz::websocket {
namespace {

// The placeholder handler, then an answer as every request-reply handler sends.
class DummyThenAnswer : public MessageHandlerInterface {
 public:
  // Keeps only a reference, so the conversation must outlive every Handle call.
  explicit DummyThenAnswer(Conversation& c) : conversation_(c) {}
  void Handle(std::string_view payload) override {
    dummy_.Handle(payload);
    (void)conversation_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
  }

 private:
  handler::Dummy dummy_;
  Conversation& conversation_;
};

// Makes a fresh 2048-bit RSA key and returns its DER form in Base64. Given a null pointer,
// i2d_PrivateKey allocates the buffer itself, so it is released with OPENSSL_free once encoded.
std::string DevicePrivateKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  std::string b64 = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return b64;
}

void BM_ConversationRoundTrip(benchmark::State& state) {
  dz::testing::TempDir dir;
  logger::ResetLogPathAndLogLevel(dir.Sub("service.log"), dir.Sub("component.debug"));
  testing::TestPki pki(dir.path().string());
  // Set before GetConnection dials, since OpenSSL takes its default CA file from this variable.
  dz::testing::ScopedEnv cert("SSL_CERT_FILE", pki.ca_path);
  testing::TlsWsServer server(pki, [](const testing::Upgrade&) { return 101; });
  auto conn = GetConnection("U-1", "t1", "localhost:" + std::to_string(server.port()),
                            DevicePrivateKey(), Context::Background());
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto peer = server.Accept();
  Conversation conversation;
  conversation.SetRouteMap({{"notifyDevice", std::make_shared<DummyThenAnswer>(conversation)}});
  conversation.Arm(*conn);
  // Declared after conversation, so it is joined before conversation is destroyed. The lambda
  // takes no stop token: Run has to return by itself, and the Close below is issued before that
  // join.
  std::jthread run([&] { conversation.Run(); });

  // The channel must match the key in the route map above for the message to reach
  // DummyThenAnswer.
  const std::string message = R"({"channel":"notifyDevice","data":{"action":"ping"}})";
  std::vector<double> micros;
  for (auto _ : state) {
    // Each iteration starts over, so the percentiles below describe the last batch of 1,000 only.
    micros.clear();
    for (int i = 0; i < 1000; ++i) {
      auto start = Clock::now();
      peer->SendText(message);
      auto answer = peer->Read();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!answer) state.SkipWithError("no answer");
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 1,000 sorted samples this is index 990, and the median above is index 500.
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  (void)(*conn)->Close();
}
// One iteration is 1,000 messages, so a reported time of 50 ms means about 50 us per message.
BENCHMARK(BM_ConversationRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dz::websocket

BENCHMARK_MAIN();
