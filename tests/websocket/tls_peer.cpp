// Boost.Beast for the test binary lives here alone.

#include "tests/websocket/tls_peer.h"

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/base/channel.h"

namespace dz::websocket::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// Turns a failed OpenSSL step into an exception, so a broken certificate stops the setup instead
// of showing up later as a puzzling handshake error.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The context names the issuer and the subject for values that are computed from them: "hash" as a
// subject key identifier is derived from the certificate's public key. The key must therefore be
// set before this is called. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs one certificate. A null issuer means a self-signed CA, otherwise the result is
// a server certificate. Validity runs from valid_from seconds relative to now until a day ahead;
// the default start an hour back tolerates small clock differences. The caller owns the result.
X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, long serial,
               long valid_from = -3600) {
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    AddExt(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert, ext_issuer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, ext_issuer, NID_basic_constraints, "CA:FALSE");
    // These are the names the tests dial. Clients match them and not the CN, so a test that uses
    // another host name or address needs an entry here.
    AddExt(cert, ext_issuer, NID_subject_alt_name, "DNS:localhost,DNS:directory.test,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after it would make the certificate invalid.
  Check(X509_sign(cert, signer, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns a pointer into the BIO's own memory, so the text is copied before the
  // BIO is freed.
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so the servers can load it without a password
  // callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

// Unblocks a blocking accept() by connecting to it.
void Poke(int port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  // Only the arrival of the connection matters, and the socket closes on return. The error goes to
  // ec and is ignored, which keeps the destructors that call this from throwing.
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
}

using WsStream = ws::stream<beast::ssl_stream<tcp::socket>>;

// The server's end of an accepted WebSocket. Write errors are swallowed, so a lost message shows
// up in a test as something the client did not receive.
class Session : public PeerSession {
 public:
  explicit Session(std::unique_ptr<WsStream> stream) : stream_(std::move(stream)) {
    // Beast calls this from inside a read, so a pong is recorded while Read is running. The
    // callback keeps a pointer to this object, which therefore must not move; it is created in and
    // handed around by unique_ptr.
    stream_->control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) pong_ = true;
    });
  }
  void SendText(const std::string& text) override {
    stream_->text(true);
    beast::error_code ec;
    stream_->write(asio::buffer(text), ec);
  }
  void SendBinary(const std::string& data) override {
    stream_->binary(true);
    beast::error_code ec;
    stream_->write(asio::buffer(data), ec);
  }
  void Ping() override {
    beast::error_code ec;
    stream_->ping({}, ec);
  }
  // Returns nullopt on an error and also when the client closes, so a test can use it to wait for
  // the end of the connection. Pings from the client are answered while it runs.
  std::optional<std::string> Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    stream_->read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // Clears the flag as it reads it, so a pong is reported once and a later call tells about a
  // later one.
  bool GotPong() override { return pong_.exchange(false); }

 private:
  std::unique_ptr<WsStream> stream_;
  std::atomic<bool> pong_{false};
};

}  // namespace

TestPki::TestPki(const std::string& dir, long server_valid_from) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  static std::atomic<int> made{0};  // distinct CA names, as distinct CAs have
  std::string ca_name = "dz test CA " + std::to_string(++made);
  // The CA's own key signs it and no issuer is given, which makes it self-signed. The server
  // certificate that follows is signed with the same key and names this CA as its issuer.
  X509* ca = MakeCert(ca_key, ca_key, nullptr, ca_name.c_str(), 1);
  X509* server = MakeCert(server_key, ca_key, ca, "localhost", 2, server_valid_from);
  ca_path = dir + "/ca.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // test points SSL_CERT_FILE at it.
  std::ofstream(ca_path) << CertPem(ca);
  cert_pem = CertPem(server);
  key_pem = KeyPem(server_key);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
}

// State shared by the accept thread, the handshake threads and the test. The threads are declared
// last, so they are destroyed before the context, the acceptor and the session queue they use.
struct TlsWsServer::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  // Port 0 lets the system pick a free port, so servers can run side by side; port() reads the
  // choice back from the acceptor.
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::function<int(const Upgrade&)> check;
  Channel<std::unique_ptr<PeerSession>> sessions{16};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::jthread> handshakes;
  std::jthread acceptor_thread;

  // Takes one connection from the TLS handshake to a finished session on its own thread. The
  // upgrade request is read by hand, not by Beast's accept, so that check can see the headers and
  // refuse with an ordinary HTTP status.
  void Serve(tcp::socket socket) {
    auto stream = std::make_unique<WsStream>(std::move(socket), tls);
    beast::error_code ec;
    stream->next_layer().handshake(ssl::stream_base::server, ec);
    // A client that rejects the certificate ends up here. Returning destroys the stream and closes
    // the socket, and no session is queued.
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream->next_layer(), buffer, request, ec);
    if (ec) return;
    Upgrade upgrade{std::string(request.target()), {}};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char may hold. If a header name is repeated, the last value stays in the
      // map.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upgrade.headers[name] = std::string(field.value());
    }
    int status = check(upgrade);
    if (status != 101) {
      // The 11 is Beast's notation for HTTP/1.1.
      http::response<http::string_body> refusal{static_cast<http::status>(status), 11};
      refusal.body() = "refused";
      refusal.prepare_payload();
      http::write(stream->next_layer(), refusal, ec);
      stream->next_layer().shutdown(ec);
      return;
    }
    // The request has already been read from the stream, so it is passed in; an accept without it
    // would wait for a second one.
    stream->accept(request, ec);
    if (ec) return;
    sessions.Send(std::make_unique<Session>(std::move(stream)));
  }
};

TlsWsServer::TlsWsServer(const TestPki& pki, std::function<int(const Upgrade&)> check)
    : impl_(std::make_unique<Impl>()) {
  impl_->check = std::move(check);
  impl_->tls.use_certificate_chain(asio::buffer(pki.cert_pem));
  impl_->tls.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
  // The thread keeps a plain pointer to the Impl. It stays good because the Impl lives on the heap
  // and the destructor joins this thread before releasing it.
  impl_->acceptor_thread = std::jthread([impl = impl_.get()] {
    while (!impl->stopping) {
      tcp::socket socket(impl->ioc);
      boost::system::error_code ec;
      impl->acceptor.accept(socket, ec);
      // Tested again after the accept because the connection that ends the wait at shutdown is a
      // dummy one; without this it would be given a handshake thread.
      if (ec || impl->stopping) break;
      std::lock_guard lock(impl->mu);
      // A thread per connection keeps the accept loop free while a client is slow in its
      // handshake.
      impl->handshakes.emplace_back([impl, s = std::make_shared<tcp::socket>(std::move(
                                               socket))]() mutable { impl->Serve(std::move(*s)); });
    }
  });
}

TlsWsServer::~TlsWsServer() {
  // The flag must be set before the poke, or the loop would serve that connection and go back to
  // waiting. Joining the accept thread next means no further handshake thread can be added while
  // the list is cleared.
  impl_->stopping = true;
  Poke(port());
  impl_->acceptor_thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->handshakes.clear();  // joins
}

int TlsWsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

// Sessions come out in the order in which their upgrades finished. Null means that none arrived in
// time, for example because the upgrade was refused.
std::unique_ptr<PeerSession> TlsWsServer::Accept(int timeout_seconds) {
  auto session = impl_->sessions.Receive(nullptr, std::chrono::seconds(timeout_seconds));
  return session ? std::move(*session) : nullptr;
}

struct ConnectProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping{false};
  std::atomic<int> tunnels{0};
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::jthread> pumps;
  std::jthread acceptor_thread;

  // Copies bytes one way until the source ends or either side fails. It then shuts down just the
  // sending half of the target, so the end is passed on while the other direction can still
  // finish.
  static void Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> chunk;
    boost::system::error_code ec;
    for (;;) {
      size_t n = from->read_some(asio::buffer(chunk), ec);
      if (ec) break;
      asio::write(*to, asio::buffer(chunk.data(), n), ec);
      if (ec) break;
    }
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  // Reads the request up to the blank line and connects onward. For example, "CONNECT
  // directory.test:40001 HTTP/1.1" gives that authority, a colon at index 14, host
  // "directory.test" and port "40001". It returns as soon as the two pumps are running, so the
  // accept loop can take the next client.
  void Serve(std::shared_ptr<tcp::socket> client) {
    asio::streambuf head;
    boost::system::error_code ec;
    asio::read_until(*client, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string line;
    std::istream in(&head);
    std::getline(in, line);
    std::string verb, authority;
    std::istringstream(line) >> verb >> authority;
    size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    std::string port = authority.substr(colon + 1);
    if (verb != "CONNECT") return;
    // This replacement is what makes the name usable through the proxy: it stands for loopback,
    // where the test server listens.
    if (host == "directory.test") host = "127.0.0.1";
    auto upstream = std::make_shared<tcp::socket>(ioc);
    upstream->connect({asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))},
                      ec);
    if (ec) {
      asio::write(*client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
      return;
    }
    asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                ec);
    // Counted before the pumps start, so a client that has received bytes through the tunnel can
    // rely on the new count.
    ++tunnels;
    std::lock_guard lock(mu);
    sockets.push_back(upstream);
    pumps.emplace_back([client, upstream] { Pump(client, upstream); });
    pumps.emplace_back([client, upstream] { Pump(upstream, client); });
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor_thread = std::jthread([impl = impl_.get()] {
    while (!impl->stopping) {
      auto socket = std::make_shared<tcp::socket>(impl->ioc);
      boost::system::error_code ec;
      impl->acceptor.accept(*socket, ec);
      if (ec || impl->stopping) break;
      {
        std::lock_guard lock(impl->mu);
        // Listed before it is served, so the destructor can shut this socket down too and release
        // a pump that is reading from it.
        impl->sockets.push_back(socket);
      }
      impl->Serve(socket);
    }
  });
}

ConnectProxy::~ConnectProxy() {
  impl_->stopping = true;
  Poke(port());
  impl_->acceptor_thread.join();
  std::lock_guard lock(impl_->mu);
  for (auto& socket : impl_->sockets) {
    boost::system::error_code ec;
    // Wakes the pumps that are blocked in a read or write on these sockets. Without it, clearing
    // the pump list, which joins the threads, could wait forever on an idle tunnel.
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }
  impl_->pumps.clear();
}

int ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }
int ConnectProxy::tunnels() const { return impl_->tunnels; }

// A listener that nobody accepts from. The system still completes the TCP connection, so a client
// gets as far as sending its TLS hello and then hears nothing.
struct SilentPort::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
};

SilentPort::SilentPort() : impl_(std::make_unique<Impl>()) {}
SilentPort::~SilentPort() = default;
int SilentPort::port() const { return impl_->acceptor.local_endpoint().port(); }

// An HTTPS server that promises more body than it delivers. It serves one connection at a time on
// its accept thread.
struct CutHttpsServer::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  size_t length = 0;
  size_t sent = 0;
  bool close = false;
  std::atomic<bool> stopping{false};
  std::jthread thread;

  void Serve(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    // Content-Length states the full length although fewer bytes follow, which is how the client
    // can tell that the body was cut short.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    asio::write(stream, asio::buffer(head + std::string(sent, 'x')), ec);
    if (ec || close) return;  // the TCP connection ends without a TLS close
    // In the silent case the connection is held open by reading and discarding what the client
    // sends until it hangs up. The reads go to the TCP socket beneath TLS, so the server has no
    // need to interpret those bytes.
    char byte;
    while (!ec) stream.next_layer().read_some(asio::buffer(&byte, 1), ec);
  }
};

CutHttpsServer::CutHttpsServer(const TestPki& pki, size_t length, size_t sent, bool close)
    : impl_(std::make_unique<Impl>()) {
  impl_->length = length;
  impl_->sent = sent;
  impl_->close = close;
  impl_->tls.use_certificate_chain(asio::buffer(pki.cert_pem));
  impl_->tls.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
  impl_->thread = std::jthread([impl = impl_.get()] {
    while (!impl->stopping) {
      tcp::socket socket(impl->ioc);
      boost::system::error_code ec;
      impl->acceptor.accept(socket, ec);
      if (ec || impl->stopping) break;
      impl->Serve(std::move(socket));
    }
  });
}

CutHttpsServer::~CutHttpsServer() {
  impl_->stopping = true;
  Poke(port());
  // The join waits for a connection still being served, and the silent case ends when the client
  // disconnects. The fetch therefore has to be over before the server is destroyed.
  impl_->thread.join();
}

int CutHttpsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace dz::websocket::testing
