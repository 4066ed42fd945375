// The only translation unit of the agent that includes Boost.Beast: it is
// slow to compile, so everything else sees ConnectionInterface.
//
// Each connection owns one io_context. The dial runs it on the dialling
// thread; afterwards one runner thread drives it and the blocking facade
// (ReadMessage, WriteMessage, Close) posts every operation there, so a read on
// one thread and a write on another never touch the stream concurrently.

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/base/time.h"
#include "lib/crypto/encoding.h"
#include "lib/crypto/wipe.h"
#include "lib/websocket/dial.h"
#include "lib/websocket/http_client.h"
#include "lib/websocket/tls_roots.h"
#include "lib/websocket/websocket_log.h"

namespace dz::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kKeptReadBuffer = 64 * 1024;

struct HostPort {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; `default_port` when none.
Result<HostPort> SplitHostPort(std::string_view text, std::string_view default_port) {
  HostPort out{std::string(text), std::string(default_port)};
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("malformed address '{}'", text));
    out.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Errorf("malformed address '{}'", text));
      out.port = std::string(rest.substr(1));
    }
  } else if (size_t colon = text.rfind(':');
             colon != std::string_view::npos && text.find(':') == colon) {
    out.host = std::string(text.substr(0, colon));
    out.port = std::string(text.substr(colon + 1));
  }
  bool port_ok = !out.port.empty() && out.port.size() <= 5 &&
                 std::all_of(out.port.begin(), out.port.end(),
                             [](unsigned char c) { return std::isdigit(c); });
  if (out.host.empty() || !port_ok) return Fail(Errorf("malformed address '{}'", text));
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<asio::ip::address> ParseIp(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool InNetwork(const asio::ip::address& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto network = ParseIp(cidr.substr(0, slash));
  if (!network || network->is_v4() != ip.is_v4()) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  auto bytes = [](const asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  auto a = bytes(ip);
  auto n = bytes(*network);
  if (bits < 0 || static_cast<size_t>(bits) > a.size() * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// The no_proxy rules of the usual environment convention: "*" matches every
// host; an IP or CIDR entry matches addresses; "example.com", ".example.com"
// and "*.example.com" match the domain and its subdomains; an entry with a
// port matches only that port.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  std::string lower_host = Lower(host);
  std::optional<asio::ip::address> ip = ParseIp(lower_host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InNetwork(*ip, entry)) return true;
      continue;
    }
    if (auto entry_ip = ParseIp(entry)) {
      if (ip && *ip == *entry_ip) return true;
      continue;
    }
    auto split = SplitHostPort(entry, "");
    std::string entry_host = split ? split->host : entry;
    std::string entry_port = split ? split->port : "";
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto entry_ip = ParseIp(entry_host)) {
      if (ip && *ip == *entry_ip) return true;
      continue;
    }
    std::string_view domain = entry_host;
    if (domain.starts_with("*")) domain.remove_prefix(1);
    if (domain.starts_with(".")) domain.remove_prefix(1);
    if (lower_host == domain ||
        (lower_host.size() > domain.size() && lower_host.ends_with(domain) &&
         lower_host[lower_host.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool IsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  auto ip = ParseIp(host);
  return ip && ip->is_loopback();
}

bool IsIpLiteral(std::string_view host) { return ParseIp(host).has_value(); }

Error FromBeast(const beast::error_code& ec) { return Error(ec.message()); }

// A dial step's failure names the step and its peer, so that the operator
// can tell a name that does not resolve from a refused port or a
// certificate that does not verify.
Error AtStep(std::string_view step, const beast::error_code& ec) {
  return Error(fmt::format("{}: {}", step, ec.message()));
}

// "host" or "host:port" (brackets around an IPv6 literal), without the
// scheme's default port: the Host header and a CONNECT authority.
std::string HostHeader(const HostPort& target, std::string_view default_port) {
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return target.port == default_port ? host : host + ":" + target.port;
}

// Asks the HTTP proxy at the other end of `tcp_stream` for a tunnel to
// `target`; on success the stream carries the tunnel.
asio::awaitable<Status> OpenTunnel(beast::tcp_stream& tcp_stream, const HostPort& target,
                                   const Proxy& proxy) {
  const std::string authority = HostHeader(target, "");
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  if (!proxy.authorization.empty()) {
    connect.set(http::field::proxy_authorization, proxy.authorization);
  }
  auto [write_ec, written] = co_await http::async_write(tcp_stream, connect, kAwait);
  if (write_ec) co_return Fail(FromBeast(write_ec));
  (void)written;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows
  auto [read_ec, read] = co_await http::async_read_header(tcp_stream, buffer, parser, kAwait);
  if (read_ec) co_return Fail(FromBeast(read_ec));
  (void)read;
  if (parser.get().result() != http::status::ok) {
    co_return Fail(Errorf("proxy refused CONNECT: {}", parser.get().result_int()));
  }
  if (buffer.size() != 0) co_return Fail(Error("proxy sent data before the tunnel opened"));
  co_return Ok();
}

// The certificate authorities TLS trusts: the system's roots (which honours
// SSL_CERT_FILE / SSL_CERT_DIR), or those of `ca_file` alone.
Status TrustRoots(ssl::context& ctx, const std::string& ca_file) {
  if (ca_file.empty()) return LoadTrustedRoots(ctx.native_handle());
  beast::error_code ec;
  ctx.load_verify_file(ca_file, ec);
  if (ec) return Fail(FromBeast(ec));
  return Ok();
}

// SNI for `host` and a certificate check against it.
template <class TlsStream>
Status CheckPeerAs(TlsStream& tls, const std::string& host) {
  if (!IsIpLiteral(host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    return Fail(Error("cannot set the TLS server name"));
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(host));
  return Ok();
}

class BeastConnection : public ConnectionInterface {
 public:
  BeastConnection() : ssl_ctx_(ssl::context::tls_client), stream_(ioc_, ssl_ctx_) {}

  ~BeastConnection() override {
    guard_.reset();
    ioc_.stop();
    if (runner_.joinable()) runner_.join();
  }

  struct DialRequest {
    HostPort target;
    std::optional<Proxy> proxy;
    std::string signature;
    std::string client_info;
  };

  // Runs the io_context on the calling thread until the upgrade is done, has
  // failed, `timeout` passed or `ctx` ended; then hands it to the runner.
  Status Dial(const DialRequest& request, const Context& ctx, Duration timeout,
              const Liveness& liveness) {
    auto state = std::make_shared<DialState>(ioc_);
    auto interrupt = [this, state](const char* why) {
      if (!state->dialing || state->interrupted) return;
      state->interrupted = why;
      state->resolver.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
    };
    Status result = Fail(Error("dial did not finish"));
    asio::steady_timer timer(ioc_);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    timer.async_wait([interrupt](beast::error_code ec) {
      if (!ec) interrupt("i/o timeout");
    });
    Context::OnCancel on_stop(
        ctx, [this, interrupt] { asio::post(ioc_, [interrupt] { interrupt("dial cancelled"); }); });
    asio::co_spawn(ioc_, DialSteps(request, *state),
                   [&, state](std::exception_ptr failure, Status st) {
                     state->dialing = false;
                     timer.cancel();
                     if (failure) {
                       st = Fail(Error("dial failed"));
                     } else if (!st && state->interrupted) {
                       st = Fail(Wrapf(st.error(), "{} ({})", state->interrupted, st.error()));
                     }
                     result = std::move(st);
                   });
    ioc_.run();
    ioc_.restart();
    if (!result) return result;
    StartWatch(liveness);
    guard_.emplace(asio::make_work_guard(ioc_));
    runner_ = std::jthread([this] { ioc_.run(); });
    return Ok();
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    std::promise<void> done;
    asio::post(ioc_, [&] {
      watch_.cancel();
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(stream_).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      done.set_value();
    });
    done.get_future().wait();
    return Ok();
  }

  Result<WireMessage> ReadMessage() override {
    std::promise<Result<WireMessage>> promise;
    asio::post(ioc_, [&] {
      reading_ = true;
      stream_.async_read(read_buffer_, [&](beast::error_code ec, size_t) {
        reading_ = false;
        // Refusing a message over the bound fails the connection with a
        // close; when the closing goes wrong too (the peer was still sending
        // the message), the read reports that instead.
        if (ec == ws::error::message_too_big) {
          promise.set_value(Fail(Errorf("incoming message over the limit of {} bytes: {}",
                                        kMaxIncomingMessageSize, ec.message())));
          return;
        }
        if (ec && dead_) {
          promise.set_value(Fail(Errorf(
              "websocket: nothing received for {}: {}",
              FormatDuration(std::chrono::duration_cast<Duration>(dead_after_)), ec.message())));
          return;
        }
        if (ec) {
          promise.set_value(Fail(FromBeast(ec)));
          return;
        }
        Heard();
        WireMessage message{stream_.got_text() ? MessageType::kText : MessageType::kBinary,
                            beast::buffers_to_string(read_buffer_.data())};
        read_buffer_.consume(read_buffer_.size());
        // One large answer would otherwise keep its buffer for the life of
        // the connection.
        if (read_buffer_.capacity() > kKeptReadBuffer) read_buffer_.shrink_to_fit();
        promise.set_value(std::move(message));
      });
    });
    return promise.get_future().get();
  }

  Status WriteMessage(MessageType type, std::string_view data) override {
    std::promise<Status> promise;
    asio::post(ioc_, [&] {
      stream_.text(type == MessageType::kText);
      stream_.async_write(asio::buffer(data.data(), data.size()),
                          [&](beast::error_code ec, size_t) {
                            promise.set_value(ec ? Status(Fail(FromBeast(ec))) : Ok());
                          });
    });
    return promise.get_future().get();
  }

 private:
  using SteadyClock = std::chrono::steady_clock;

  // The liveness watch (see Liveness). Everything below runs on the
  // io_context's thread: the read completions and the control callback
  // (pings, pongs, close frames arrive within a read) call Heard(); one timer
  // wakes when the silence reaches the ping interval, and once pinged, when
  // it reaches the dead limit.
  void StartWatch(const Liveness& liveness) {
    ping_interval_ = std::chrono::duration_cast<SteadyClock::duration>(liveness.ping_interval);
    dead_after_ = std::chrono::duration_cast<SteadyClock::duration>(liveness.dead_after);
    last_heard_ = SteadyClock::now();
    stream_.control_callback([this](ws::frame_type, beast::string_view) { Heard(); });
    ArmWatch(last_heard_ + ping_interval_);
  }

  void Heard() {
    last_heard_ = SteadyClock::now();
    // The timer waits for the dead limit of the ping just answered: the next
    // ping is due one interval from now.
    if (pinged_ && !dead_) {
      pinged_ = false;
      ArmWatch(last_heard_ + ping_interval_);
    }
  }

  void ArmWatch(SteadyClock::time_point at) {
    watch_.expires_at(at);
    watch_.async_wait([this](beast::error_code ec) {
      if (!ec) Watch();
    });
  }

  void Watch() {
    if (closed_ || dead_) return;
    if (!reading_) {
      // Nobody reads while the handle loop is busy with a long message: the
      // peer's frames, pongs included, wait in the socket until the next
      // read, so that time is not the peer's silence.
      last_heard_ = SteadyClock::now();
      pinged_ = false;
      ArmWatch(last_heard_ + ping_interval_);
      return;
    }
    const auto silent = SteadyClock::now() - last_heard_;
    if (silent >= dead_after_) {
      dead_ = true;
      LOG_WARNING(Log(), "websocket: nothing received for {}, closing the connection",
                  FormatDuration(std::chrono::duration_cast<Duration>(dead_after_)));
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
      return;
    }
    if (silent >= ping_interval_ && !pinged_) {
      pinged_ = true;
      if (!ping_pending_) {
        ping_pending_ = true;
        stream_.async_ping({}, [this](beast::error_code) { ping_pending_ = false; });
      }
    }
    ArmWatch(last_heard_ + (pinged_ ? dead_after_ : ping_interval_));
  }

  // OpenSSL's error says only that verification failed; the verify result
  // says why (an unknown issuer, or a certificate outside its validity by
  // this machine's clock), which is what an operator acts on.
  Error TlsFailure(std::string_view host, const beast::error_code& ec) {
    std::string step = fmt::format("TLS with {}", host);
    long verify = SSL_get_verify_result(stream_.next_layer().native_handle());
    if (verify == X509_V_OK) return AtStep(step, ec);
    return Error(fmt::format("{}: certificate verify failed: {}", step,
                             X509_verify_cert_error_string(verify)));
  }

  // Shared with handlers that may still sit in the queue after the dial:
  // a stop that lands late finds `dialing` off and leaves the socket alone.
  struct DialState {
    explicit DialState(asio::io_context& ioc) : resolver(ioc) {}
    tcp::resolver resolver;
    bool dialing = true;  // touched on the io_context's thread only
    const char* interrupted = nullptr;
  };

  // An interrupt that lands between two steps finds nothing to cancel, and the
  // next step would open a fresh socket and wait out the whole bound; so every
  // step first checks whether the dial was interrupted.
  asio::awaitable<Status> DialSteps(const DialRequest& request, DialState& state) {
    auto interrupted = [&state]() -> Status {
      if (state.interrupted) return Fail(Error("operation aborted"));
      return Ok();
    };
    const HostPort& hop =
        request.proxy ? HostPort{request.proxy->host, request.proxy->port} : request.target;
    if (Status st = interrupted(); !st) co_return st;
    auto [resolve_ec, endpoints] =
        co_await state.resolver.async_resolve(hop.host, hop.port, kAwait);
    if (resolve_ec) co_return Fail(AtStep(fmt::format("resolve {}", hop.host), resolve_ec));
    if (Status st = interrupted(); !st) co_return st;
    auto& tcp_stream = beast::get_lowest_layer(stream_);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kAwait);
    if (connect_ec) {
      co_return Fail(AtStep(fmt::format("connect {}", HostHeader(hop, "")), connect_ec));
    }
    (void)endpoint;
    if (Status st = interrupted(); !st) co_return st;
    if (request.proxy) {
      if (Status st = co_await OpenTunnel(tcp_stream, request.target, *request.proxy); !st) {
        co_return st;
      }
      if (Status st = interrupted(); !st) co_return st;
    }
    if (Status st = PrepareTls(request.target.host); !st) co_return st;
    auto [tls_ec] = co_await stream_.next_layer().async_handshake(ssl::stream_base::client, kAwait);
    if (tls_ec) co_return Fail(TlsFailure(request.target.host, tls_ec));
    if (Status st = interrupted(); !st) co_return st;

    stream_.set_option(ws::stream_base::decorator(
        [signature = request.signature, info = request.client_info](ws::request_type& req) {
          req.set(kSignatureHeader, signature);
          req.set(kUserInfoHeader, info);
        }));
    stream_.read_message_max(kMaxIncomingMessageSize);
    ws::response_type response;
    const std::string host_header = HostHeader(request.target, "443");
    auto [ws_ec] = co_await stream_.async_handshake(response, host_header,
                                                    std::string(kWebsocketPath), kAwait);
    if (ws_ec == ws::error::upgrade_declined) {
      co_return Fail(Errorf("websocket: bad handshake (HTTP {})", response.result_int()));
    }
    if (ws_ec) co_return Fail(AtStep("websocket upgrade", ws_ec));
    co_return Ok();
  }

  Status PrepareTls(const std::string& host) {
    if (!ssl_ctx_prepared_) {
      if (Status st = TrustRoots(ssl_ctx_, ""); !st) return st;
      ssl_ctx_prepared_ = true;
    }
    return CheckPeerAs(stream_.next_layer(), host);
  }

  asio::io_context ioc_;
  ssl::context ssl_ctx_;
  bool ssl_ctx_prepared_ = false;
  ws::stream<beast::ssl_stream<beast::tcp_stream>> stream_;
  // Capped at the bound: growing by doubling would otherwise reserve up to
  // twice the bound for a message refused at it.
  beast::flat_buffer read_buffer_{kMaxIncomingMessageSize};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::jthread runner_;
  std::atomic<bool> closed_{false};
  // The liveness watch's state, on the io_context's thread only.
  asio::steady_timer watch_{ioc_};
  SteadyClock::duration ping_interval_{};
  SteadyClock::duration dead_after_{};
  SteadyClock::time_point last_heard_{};
  bool pinged_ = false;        // a ping went out since the last thing heard
  bool ping_pending_ = false;  // its write has not completed
  bool dead_ = false;          // closed for silence
  bool reading_ = false;       // a read is waiting for the peer
};

}  // namespace

Result<std::optional<Proxy>> ProxyFromEnvironment(std::string_view host, std::string_view port,
                                                  std::string_view scheme) {
  std::string setting =
      scheme == "http" ? EnvAny("HTTP_PROXY", "http_proxy") : EnvAny("HTTPS_PROXY", "https_proxy");
  if (setting.empty() || IsLoopback(host)) return std::optional<Proxy>();
  if (NoProxyMatches(EnvAny("NO_PROXY", "no_proxy"), host, port)) return std::optional<Proxy>();
  std::string_view rest = setting;
  if (size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    if (Lower(rest.substr(0, scheme_end)) != "http") {
      return Fail(Errorf("proxy: unsupported scheme in '{}'", rest.substr(0, scheme_end)));
    }
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  Proxy proxy;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    proxy.authorization = "Basic " + crypto::Base64Encode(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  auto split = SplitHostPort(rest, "80");
  if (!split) return Fail(Wrapf(split.error(), "proxy: {}", split.error()));
  proxy.host = split->host;
  proxy.port = split->port;
  return std::optional<Proxy>(std::move(proxy));
}

Result<std::shared_ptr<ConnectionInterface>> GetConnection(
    std::string_view device_id, std::string_view tenant, std::string_view domain,
    std::string_view private_key, const Context& ctx, Duration timeout, const Liveness& liveness) {
  std::string address = ServerAddress(domain);
  LOG_INFO(Log(), "serverAddr is '{}'", address);
  auto target = SplitHostPort(domain, "443");
  if (!target) return Fail(Wrapf(target.error(), "parse \"{}\": {}", address, target.error()));
  auto signature = getSignData(private_key, address);
  if (!signature) return Fail(signature.error());
  auto client_info = getClientInfoHeader(device_id, tenant);
  if (!client_info) return Fail(client_info.error());
  auto proxy = ProxyFromEnvironment(target->host, target->port);
  if (!proxy) {
    LOG_WARNING(Log(), "Fail to dial");
    return Fail(proxy.error());
  }
  auto connection = std::make_shared<BeastConnection>();
  BeastConnection::DialRequest request{*target, *proxy, *signature, *client_info};
  if (Status st = connection->Dial(request, ctx, timeout, liveness); !st) {
    LOG_WARNING(Log(), "Fail to dial");
    return Fail(st.error());
  }
  return std::shared_ptr<ConnectionInterface>(std::move(connection));
}

namespace {

// An address split for the request: scheme, where to connect, what to ask.
struct Url {
  bool tls = false;
  HostPort target;
  std::string path;  // path and query, at least "/"
  std::string text;  // the whole address, for messages
};

bool IsHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == ':' || c == '%';
}

Result<Url> ParseUrl(std::string_view text) {
  const size_t scheme_end = text.find("://");
  const std::string scheme =
      scheme_end == std::string_view::npos ? "" : Lower(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme \"{}\"", scheme));
  }
  Url url;
  url.tls = scheme == "https";
  url.text = std::string(text);
  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t path_start = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) {
    return Fail(Error("credentials in the address are not supported"));
  }
  auto target = SplitHostPort(authority, url.tls ? "443" : "80");
  if (!target) return Fail(target.error());
  if (!std::all_of(target->host.begin(), target->host.end(), IsHostCharacter)) {
    return Fail(Errorf("invalid host in '{}'", text));
  }
  url.target = std::move(*target);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (url.path.front() == '?') url.path.insert(0, "/");
  // A control character or space would split the request line or a header.
  for (char c : url.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Fail(Errorf("invalid character in the address '{}'", text));
    }
  }
  return url;
}

// Where a Location header points, relative to the address that answered.
Result<Url> ResolveLocation(const Url& base, std::string_view location) {
  const std::string origin =
      (base.tls ? "https://" : "http://") + HostHeader(base.target, base.tls ? "443" : "80");
  if (location.find("://") != std::string_view::npos) return ParseUrl(location);
  if (location.starts_with("//")) {
    return ParseUrl((base.tls ? "https:" : "http:") + std::string(location));
  }
  if (location.starts_with("/")) return ParseUrl(origin + std::string(location));
  const std::string_view base_path = std::string_view(base.path).substr(0, base.path.find('?'));
  return ParseUrl(origin + std::string(base_path.substr(0, base_path.rfind('/') + 1)) +
                  std::string(location));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get", "Post", ...: how a failed request is named in its error.
std::string MethodWord(std::string_view method) {
  std::string word = Lower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

constexpr size_t kBodyChunk = 256 * 1024;

// Gives up a body that makes no progress within the stall limit: one timer
// for the whole body, told of progress by a time stamp per read. A stream
// deadline moved on every read costs a timer wait and its cancellation per
// TLS record, each a trip through the event loop, which is most of a
// download's CPU time.
class StallWatch {
 public:
  StallWatch(asio::io_context& ioc, Duration limit)
      : timer_(ioc), limit_(std::chrono::duration_cast<Clock::duration>(limit)) {}

  // Watches `stream` until Stop: after the limit without Progress, the stream
  // is closed, which ends the read in progress.
  void Start(beast::tcp_stream& stream) {
    stream_ = &stream;
    stalled_ = false;
    Progress();
    Arm();
  }
  void Progress() { last_progress_ = Clock::now(); }
  void Stop() {
    stream_ = nullptr;
    timer_.cancel();
  }
  bool stalled() const { return stalled_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Arm() {
    timer_.expires_at(last_progress_ + limit_);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec || stream_ == nullptr) return;
      if (Clock::now() - last_progress_ < limit_) return Arm();
      stalled_ = true;
      stream_->close();
    });
  }

  asio::steady_timer timer_;
  const Clock::duration limit_;
  Clock::time_point last_progress_;
  beast::tcp_stream* stream_ = nullptr;
  bool stalled_ = false;
};

// One request with its redirects, on an io_context of its own run by the
// calling thread.
class HttpSession {
 public:
  HttpSession(const HttpRequest& request, const BodySink& sink)
      : request_(request),
        sink_(sink),
        ssl_ctx_(ssl::context::tls_client),
        body_watch_(ioc_, request.stall_limit) {}

  Result<int> Run() {
    auto url = ParseUrl(request_.url);
    if (!url) return Fail(Failure(request_.url, url.error()));
    // Runs on the cancelling thread: the interruption itself is the
    // io_context's work, like every other touch of the streams.
    Context::OnCancel on_cancel(request_.ctx,
                                [this] { asio::post(ioc_, [this] { Interrupt(); }); });
    const bool may_follow = request_.method == "GET";
    for (int redirects = 0;; ++redirects) {
      Result<Answer> answer = Fail(Error("request did not finish"));
      asio::co_spawn(ioc_, Exchange(*url, may_follow),
                     [&answer](std::exception_ptr failure, Result<Answer> result) {
                       answer = failure ? Result<Answer>(Fail(Error("request failed")))
                                        : std::move(result);
                     });
      ioc_.run();
      ioc_.restart();
      if (cancelled_) return Fail(Failure(url->text, ErrRequestCancelled()));
      if (!answer) return Fail(Failure(url->text, answer.error()));
      if (answer->location.empty()) return answer->status;
      if (redirects == request_.max_redirects) {
        return Fail(Failure(url->text, Errorf("stopped after {} redirects", redirects)));
      }
      auto next = ResolveLocation(*url, answer->location);
      if (!next) return Fail(Failure(url->text, next.error()));
      if (url->tls && !next->tls) {
        return Fail(
            Failure(url->text, Errorf("redirect from https to http refused ('{}')", next->text)));
      }
      url = std::move(next);
    }
  }

 private:
  // A final answer (empty location) or a redirect to follow.
  struct Answer {
    int status = 0;
    std::string location;
  };

  Error Failure(std::string_view url, const Error& cause) const {
    return Wrapf(cause, "{} \"{}\": {}", MethodWord(request_.method), url, cause);
  }

  Error Stalled() const {
    return Errorf("i/o timeout: no progress for {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(request_.stall_limit).count());
  }

  // Ends the step in progress; the checks between steps end the rest.
  void Interrupt() {
    cancelled_ = true;
    if (resolver_ != nullptr) resolver_->cancel();
    if (stream_ != nullptr) stream_->close();
  }

  // Whether a cancellation came in while no step could notice it.
  Status NotCancelled() const {
    if (cancelled_) return Fail(ErrRequestCancelled());
    return Ok();
  }

  // The resolver and the stream Interrupt ends, for the life of `scope`.
  struct Interruptible {
    HttpSession& session;
    Interruptible(HttpSession& s, tcp::resolver* resolver, beast::tcp_stream* stream) : session(s) {
      session.resolver_ = resolver;
      session.stream_ = stream;
    }
    ~Interruptible() {
      session.resolver_ = nullptr;
      session.stream_ = nullptr;
    }
  };

  Error FromStep(const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return Stalled();
    return FromBeast(ec);
  }

  void ArmStallLimit(beast::tcp_stream& stream) const {
    stream.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(request_.stall_limit));
  }

  asio::awaitable<Result<Answer>> Exchange(const Url& url, bool may_follow) {
    std::optional<Proxy> proxy;
    if (!request_.direct) {
      auto from_env =
          ProxyFromEnvironment(url.target.host, url.target.port, url.tls ? "https" : "http");
      if (!from_env) co_return Fail(from_env.error());
      proxy = std::move(*from_env);
    }
    const HostPort hop = proxy ? HostPort{proxy->host, proxy->port} : url.target;
    if (Status st = NotCancelled(); !st) co_return Fail(st.error());
    tcp::resolver resolver(ioc_);
    beast::tcp_stream tcp_stream(ioc_);
    Interruptible interruptible(*this, &resolver, &tcp_stream);
    asio::steady_timer resolve_limit(ioc_);
    resolve_limit.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(request_.stall_limit));
    bool resolve_stalled = false;
    resolve_limit.async_wait([&](beast::error_code ec) {
      if (ec) return;
      resolve_stalled = true;
      resolver.cancel();
    });
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(hop.host, hop.port, kAwait);
    resolve_limit.cancel();
    if (resolve_stalled) co_return Fail(Stalled());
    if (resolve_ec) co_return Fail(FromBeast(resolve_ec));

    if (Status st = NotCancelled(); !st) co_return Fail(st.error());
    ArmStallLimit(tcp_stream);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kAwait);
    if (connect_ec) co_return Fail(FromStep(connect_ec));
    (void)endpoint;
    if (!url.tls) {
      co_return co_await Talk(tcp_stream, url, proxy ? &*proxy : nullptr, may_follow);
    }
    if (proxy) {
      ArmStallLimit(tcp_stream);
      if (Status st = co_await OpenTunnel(tcp_stream, url.target, *proxy); !st) {
        if (beast::get_lowest_layer(tcp_stream).socket().is_open()) co_return Fail(st.error());
        co_return Fail(Stalled());
      }
    }
    if (!trust_loaded_) {
      if (Status st = TrustRoots(ssl_ctx_, request_.ca_file); !st) co_return Fail(st.error());
      trust_loaded_ = true;
    }
    if (Status st = NotCancelled(); !st) co_return Fail(st.error());
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), ssl_ctx_);
    stream_ = &beast::get_lowest_layer(tls_stream);
    if (Status st = CheckPeerAs(tls_stream, url.target.host); !st) co_return Fail(st.error());
    ArmStallLimit(beast::get_lowest_layer(tls_stream));
    auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
    if (tls_ec) co_return Fail(FromStep(tls_ec));
    co_return co_await Talk(tls_stream, url, nullptr, may_follow);
  }

  // Sends the request on `stream` and reads the answer; `proxy` is set for a
  // plain request relayed by a proxy (absolute-form target).
  template <class Stream>
  asio::awaitable<Result<Answer>> Talk(Stream& stream, const Url& url, const Proxy* proxy,
                                       bool may_follow) {
    const http::verb verb = http::string_to_verb(request_.method);
    if (verb == http::verb::unknown) {
      co_return Fail(Errorf("unsupported method \"{}\"", request_.method));
    }
    const std::string host = HostHeader(url.target, url.tls ? "443" : "80");
    http::request<http::string_body> req{verb, proxy ? "http://" + host + url.path : url.path, 11};
    req.set(http::field::host, host);
    req.set(http::field::user_agent, "dedeza-zivodez");
    req.set(http::field::connection, "close");
    if (proxy && !proxy->authorization.empty()) {
      req.set(http::field::proxy_authorization, proxy->authorization);
    }
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    if (!request_.body.empty() || verb == http::verb::post || verb == http::verb::put) {
      req.body() = request_.body;
      req.prepare_payload();
    }
    auto& lowest = beast::get_lowest_layer(stream);
    if (Status st = NotCancelled(); !st) co_return Fail(st.error());
    ArmStallLimit(lowest);
    auto [write_ec, written] = co_await http::async_write(stream, req, kAwait);
    if (write_ec) co_return Fail(FromStep(write_ec));
    (void)written;

    // No larger than a chunk, so that what comes in with the header fits
    // into the first one.
    beast::flat_buffer buffer(kBodyChunk);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // a package may be large; it is streamed
    ArmStallLimit(lowest);
    auto [header_ec, header_read] =
        co_await http::async_read_header(stream, buffer, parser, kAwait);
    if (header_ec) co_return Fail(FromStep(header_ec));
    (void)header_read;
    Answer answer{static_cast<int>(parser.get().result_int()), ""};
    if (may_follow && IsRedirect(answer.status)) {
      const auto location = parser.get()[http::field::location];
      if (!location.empty()) {
        answer.location = std::string(location);
        co_return answer;
      }
    }
    if (const auto length = parser.content_length();
        length && request_.max_body_size != 0 && *length > request_.max_body_size) {
      co_return Fail(Errorf("the response announces {} bytes, over the limit of {} bytes", *length,
                            request_.max_body_size));
    }
    // The body is watched as a whole rather than read by read (StallWatch).
    lowest.expires_never();
    body_watch_.Start(lowest);
    struct StopWatching {
      StallWatch& watch;
      ~StopWatching() { watch.Stop(); }
    } stop_watching{body_watch_};
    BodyChunk chunk;
    Status body = Ok();
    if (parser.is_done()) {
      // No body (a 204, a length of 0).
    } else if (parser.get().chunked() || !parser.content_length()) {
      body = co_await ReadParsedBody(stream, buffer, parser, chunk);
    } else {
      body = co_await ReadSizedBody(stream, buffer, *parser.content_length(), chunk);
    }
    if (!body) co_return Fail(body.error());
    co_return answer;
  }

  // Pieces are gathered into one chunk before they go to the sink: TLS hands
  // over at most a record (16 KiB) per read.
  struct BodyChunk {
    std::vector<char> bytes = std::vector<char>(kBodyChunk);
    size_t filled = 0;

    std::span<char> room() { return std::span(bytes).subspan(filled); }
  };

  Status Deliver(BodyChunk& chunk) {
    if (chunk.filled == 0) return Ok();
    delivered_ += chunk.filled;
    if (request_.max_body_size != 0 && delivered_ > request_.max_body_size) {
      return Fail(Errorf("the response is longer than the limit of {} bytes, cut off",
                         request_.max_body_size));
    }
    Status st = sink_(std::string_view(chunk.bytes.data(), chunk.filled));
    chunk.filled = 0;
    return st;
  }

  Error FromBodyRead(const beast::error_code& ec) const {
    if (cancelled_) return ErrRequestCancelled();
    if (body_watch_.stalled()) return Stalled();
    // The server ended the connection before the announced length.
    if (ec == asio::error::eof) return FromBeast(http::error::partial_message);
    return FromStep(ec);
  }

  // A body of announced length is read straight into the chunk, past the
  // parser: its composed read adds trips through the event loop to every
  // TLS record, and a copy of every byte.
  template <class Stream>
  asio::awaitable<Status> ReadSizedBody(Stream& stream, beast::flat_buffer& buffer, uint64_t length,
                                        BodyChunk& chunk) {
    // What came in with the header.
    const size_t early = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length));
    const std::span<char> start = chunk.room();
    chunk.filled =
        asio::buffer_copy(asio::buffer(start.data(), start.size()), buffer.data(), early);
    uint64_t left = length - early;
    while (left > 0) {
      if (chunk.filled == chunk.bytes.size()) {
        if (Status st = Deliver(chunk); !st) co_return st;
      }
      std::span<char> room = chunk.room();
      room = room.first(static_cast<size_t>(std::min<uint64_t>(room.size(), left)));
      auto [read_ec, read] =
          co_await stream.async_read_some(asio::buffer(room.data(), room.size()), kAwait);
      if (read_ec) co_return Fail(FromBodyRead(read_ec));
      body_watch_.Progress();
      chunk.filled += read;
      left -= read;
    }
    co_return Deliver(chunk);
  }

  // A chunked body, or one that lasts until the connection ends.
  template <class Stream>
  asio::awaitable<Status> ReadParsedBody(Stream& stream, beast::flat_buffer& buffer,
                                         http::response_parser<http::buffer_body>& parser,
                                         BodyChunk& chunk) {
    while (!parser.is_done()) {
      std::span<char> room = chunk.room();
      parser.get().body().data = room.data();
      parser.get().body().size = room.size();
      auto [read_ec, read] = co_await http::async_read_some(stream, buffer, parser, kAwait);
      (void)read;
      if (read_ec && read_ec != http::error::need_buffer) co_return Fail(FromBodyRead(read_ec));
      body_watch_.Progress();
      chunk.filled = chunk.bytes.size() - parser.get().body().size;
      if (chunk.filled < chunk.bytes.size() && !parser.is_done()) continue;
      if (Status st = Deliver(chunk); !st) co_return st;
    }
    co_return Ok();
  }

  const HttpRequest& request_;
  const BodySink& sink_;
  asio::io_context ioc_;
  ssl::context ssl_ctx_;
  bool trust_loaded_ = false;
  uint64_t delivered_ = 0;
  // Touched on the io_context's thread only.
  bool cancelled_ = false;
  tcp::resolver* resolver_ = nullptr;
  beast::tcp_stream* stream_ = nullptr;
  // Outlives every handler of its timer: those run within ioc_.run().
  StallWatch body_watch_;
};

}  // namespace

const Error& ErrRequestCancelled() {
  static const Error err = Error::Sentinel("request cancelled");
  return err;
}

Result<int> HttpFetch(const HttpRequest& request, const BodySink& sink) {
  return HttpSession(request, sink).Run();
}

Result<HttpReply> HttpFetch(const HttpRequest& request) {
  HttpReply reply;
  auto status = HttpFetch(request, [&reply](std::string_view piece) {
    reply.body.append(piece);
    return Ok();
  });
  if (!status) return Fail(status.error());
  reply.status = *status;
  return reply;
}

}  // namespace dz::websocket
