// The only translation unit of the emulator that includes Boost.Beast: it is
// expensive to compile, so everything else stays out of here.
#include "tools/directory_emulator/server.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>

#include "lib/base/file.h"

namespace dz::emulator {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using namespace std::chrono_literals;

// Completion token that hands errors back as values instead of throwing.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// Also bounds the body of a request on the TLS endpoint, where no large upload is expected.
constexpr size_t kMaxHeaderSize = 16 * 1024;
constexpr auto kHandshakeLimit = 30s;
constexpr auto kAdminIdleLimit = 60s;
constexpr auto kHangLimit = 10min;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

void LogLine(const std::string& line) {
  std::fprintf(stderr, "directory-emulator: %s\n", line.c_str());
}

// Logs what ended a connection's coroutine abnormally.
void LogException(std::exception_ptr e) {
  // Asio calls this with a null pointer when the coroutine returned normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    // Peers that go away are ordinary; nothing to say about them.
    if (ex.code() != net::error::eof && ex.code() != net::error::operation_aborted &&
        ex.code() != beast::error::timeout && ex.code() != http::error::end_of_stream) {
      LogLine(std::string("connection ended: ") + ex.what());
    }
  } catch (const std::exception& ex) {
    LogLine(std::string("connection ended: ") + ex.what());
  }
}

// Sends one complete response and announces that the connection ends after it. A failed write is
// ignored, as callers finish with the connection either way.
template <typename Stream>
awaitable<void> Respond(Stream& stream, unsigned version, unsigned status, std::string body,
                        const char* content_type = "application/json") {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::server, "directory-emulator");
  res.set(http::field::content_type, content_type);
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, kNoThrow);
}

// One connected device. Writes go through a queue drained by one writer
// coroutine, so Send and Close may come from any thread while a read runs.
class WsSession : public SessionInterface, public std::enable_shared_from_this<WsSession> {
 public:
  // Both timers take the stream's executor, so ws_ must be declared before them.
  explicit WsSession(TlsStream&& stream)
      : ws_(std::move(stream)), wake_(ws_.get_executor()), hold_(ws_.get_executor()) {}

  WsStream& ws() { return ws_; }

  // The queue is touched only on the stream's executor, which is why the text is posted there
  // rather than pushed directly. The captured self keeps the session alive until the handler has
  // run; cancelling wake_ ends the writer's wait for work.
  void Send(std::string text) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      self->wake_.cancel();
    });
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      // WriteLoop tests this flag only once the queue and the floods are used up, so messages
      // posted earlier still go out before the close frame. A frozen session has no writer left to
      // do that, hence the direct socket close below.
      self->closing_ = true;
      self->wake_.cancel();
      self->hold_.cancel();
      if (self->frozen_) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    });
  }

  void Freeze() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->frozen_ = true;
      // The pending read would answer pings: end it, and the writer with it.
      beast::error_code ignored;
      // The aborted read resumes with an error, and ServeWebSocket tells a freeze from a lost
      // connection by frozen_. The flag is therefore set before the cancel.
      beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
      self->wake_.cancel();
    });
  }

  bool frozen() const { return frozen_; }

  // While frozen the connection stays open, silent, until Close.
  awaitable<void> HoldWhileFrozen() {
    // Holds a reference for as long as the coroutine is suspended.
    auto self = shared_from_this();
    // The timer never expires by itself; Close sets closing_ and then cancels it, and the loop
    // checks the flag again after each wake-up.
    while (!closing_) {
      hold_.expires_at(net::steady_timer::time_point::max());
      co_await hold_.async_wait(kNoThrow);
    }
  }

  void Flood(std::shared_ptr<FloodSource> flood,
             std::function<void(const FloodReport&)> done) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), flood = std::move(flood),
                                   done = std::move(done)]() mutable {
      self->floods_.push_back({std::move(flood), std::move(done), {}, std::nullopt});
      self->wake_.cancel();
    });
  }

  // The reader saw the connection end: nothing more can be written.
  void Ended() {
    // Called by the read coroutine, already on the server's thread, so it needs no post. The flag
    // also stops WriteLoop from attempting a closing handshake.
    ended_ = true;
    wake_.cancel();
  }

  // The sole drainer of queue_ and floods_. It writes until both are empty, sleeps on wake_, and
  // leaves when the session closes, ends or freezes. Floods still pending on the way out are
  // reported as not completed.
  awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    for (;;) {
      while (!ended_ && !frozen_) {
        // Tested afresh before each flood message, so a text queued during a flood goes out after
        // at most the one message being written.
        if (!queue_.empty()) {
          // Moved into the coroutine's frame because async_write refers to the bytes without
          // copying them; they must outlive the suspended write.
          std::string text = std::move(queue_.front());
          queue_.pop_front();
          co_await Write(text, false);
        } else if (!floods_.empty()) {
          co_await FloodStep();
        } else {
          break;
        }
      }
      if (closing_ || ended_ || frozen_) break;
      // No wake-up can be lost here: there is no suspension between finding the queues empty and
      // starting the wait, and posted handlers run on the same single thread.
      wake_.expires_at(net::steady_timer::time_point::max());
      co_await wake_.async_wait(kNoThrow);
    }
    while (!floods_.empty()) FinishFlood(false);
    // The closing handshake needs a working connection. After a failure it would be pointless, and
    // a frozen session must stay silent.
    if (!ended_ && !frozen_) co_await ws_.async_close(websocket::close_code::normal, kNoThrow);
  }

 private:
  struct RunningFlood {
    std::shared_ptr<FloodSource> source;
    std::function<void(const FloodReport&)> done;
    FloodReport report;
    std::optional<std::chrono::steady_clock::time_point> started;
  };

  // A Beast stream allows one message write at a time, which WriteLoop provides by awaiting each
  // call. The text or binary mode belongs to the stream and persists, so it is set for each
  // message. A failure marks the session ended, which stops the loop.
  awaitable<bool> Write(const std::string& text, bool binary) {
    ws_.text(!binary);
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), kNoThrow);
    if (ec) ended_ = true;
    co_return !ec;
  }

  // One message of the oldest flood; the flood is reported once it has no
  // more.
  awaitable<void> FloodStep() {
    // The reference survives the suspension below: appending to a deque leaves references to its
    // elements valid, and the front is removed only by this writer, in FinishFlood.
    RunningFlood& flood = floods_.front();
    // The clock starts with the first message, so time spent waiting behind another flood is not
    // counted.
    if (!flood.started) flood.started = std::chrono::steady_clock::now();
    std::optional<FloodMessage> message = flood.source->Next();
    if (!message) {
      FinishFlood(true);
      co_return;
    }
    // A message whose write fails is not counted, and the flood stays at the front for WriteLoop
    // to report as incomplete. That holds for the last message too, because completion is declared
    // only when Next has nothing more to give.
    if (co_await Write(*message->data, message->binary)) {
      ++flood.report.sent;
      flood.report.bytes += static_cast<int64_t>(message->data->size());
    }
  }

  void FinishFlood(bool completed) {
    // Taken off the deque before the callback runs, so the callback never sees a finished flood
    // still queued.
    RunningFlood flood = std::move(floods_.front());
    floods_.pop_front();
    auto now = std::chrono::steady_clock::now();
    flood.report.completed = completed;
    // A flood that never started falls back to the present moment and reports a duration of 0.
    flood.report.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - flood.started.value_or(now))
            .count();
    if (flood.done) flood.done(flood.report);
  }

  WsStream ws_;
  net::steady_timer wake_;
  net::steady_timer hold_;  // a frozen connection's wait for Close
  std::deque<std::string> queue_;
  std::deque<RunningFlood> floods_;
  bool closing_ = false;
  bool ended_ = false;
  bool frozen_ = false;
};

// Runs both listeners and their connections as coroutines on one io_context, driven by the thread
// that calls Run. Init must succeed first. Code here may therefore share state without locks, but
// a blocking call holds up the other connections. The Directory is held by reference and used in
// the destructor, so it must outlive the server.
class ServerImpl : public Server {
 public:
  ServerImpl(Directory& dir)
      : dir_(dir), listen_(io_), admin_(io_), signals_(io_, SIGINT, SIGTERM) {}

  // Asio and the TLS context report failures here by throwing; they become a failed Status. On
  // success both ports are already listening, so their numbers can be read before Run.
  Status Init(const ServerOptions& options) {
    try {
      tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls_.use_certificate_chain_file(options.server_cert.string());
      tls_.use_private_key_file(options.server_key.string(), ssl::context::pem);
      Bind(listen_, options.listen);
      Bind(admin_, options.admin);
    } catch (const std::exception& e) {
      return Fail(Errorf("{}", e.what()));
    }
    return Ok();
  }

  // Asks the socket rather than the options, since a requested port 0 is replaced by one the
  // system picks.
  uint16_t listen_port() const override { return listen_.local_endpoint().port(); }
  uint16_t admin_port() const override { return admin_.local_endpoint().port(); }

  void Run() override {
    // An error means that the wait was cancelled, not that a signal arrived.
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) Stop();
    });
    net::co_spawn(io_, AcceptLoop(listen_, false), LogException);
    net::co_spawn(io_, AcceptLoop(admin_, true), LogException);
    io_.run();
  }

  // Makes Run return without waiting for connections to finish. Suspended coroutines are left as
  // they are until io_ is destroyed.
  void Stop() override { io_.stop(); }

  // The directory's references to sessions go first: a session destroyed
  // after io_ would close its socket through a reactor that no longer
  // exists. Those still held by suspended coroutines go with io_ itself.
  ~ServerImpl() override { dir_.ForgetSessions(); }

 private:
  static void Bind(tcp::acceptor& acceptor, const Endpoint& at) {
    // Takes a numeric address only; a host name makes this throw, which Init reports.
    tcp::endpoint endpoint(net::ip::make_address(at.host), at.port);
    acceptor.open(endpoint.protocol());
    // Must precede bind. It lets a restarted emulator take the same port while old connections
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  awaitable<void> AcceptLoop(tcp::acceptor& acceptor, bool admin) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // The acceptor was cancelled or closed, which ends the loop; another failure concerns one
      // connection attempt, and accepting goes on.
      if (ec == net::error::operation_aborted) co_return;
      if (ec) continue;
      if (admin) {
        net::co_spawn(io_, ServeAdmin(std::move(socket)), LogException);
      } else {
        net::co_spawn(io_, ServeTls(std::move(socket)), LogException);
      }
    }
  }

  // ---- the directory's TLS endpoint ----

  awaitable<void> ServeTls(tcp::socket socket) {
    // A snapshot taken before TLS starts, because closing and hanging happen at the TCP level.
    // kReject is handled in ServeWebSocket, as an HTTP answer needs the request first.
    Behaviour behaviour = dir_.behaviour();
    if (behaviour.refuse == Refusal::kClose) co_return;  // the socket closes here
    if (behaviour.refuse == Refusal::kHang) {
      // The socket belongs to this coroutine, so it stays open and unanswered for the wait and
      // closes on return.
      net::steady_timer hold(io_, kHangLimit);
      co_await hold.async_wait(kNoThrow);
      co_return;
    }
    TlsStream stream(beast::tcp_stream(std::move(socket)), tls_);
    // One deadline for both the handshake and the request that follows: a peer slow in either is
    // cut off 30 seconds from here. The resulting exception ends the coroutine and reaches
    // LogException.
    beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderSize);
    parser.body_limit(kMaxHeaderSize);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    http::request<http::string_body> req = parser.release();

    // Both views point into req, so they must not be used once it has been moved. The query is cut
    // off: "/files/a.bin?x=1" asks for "a.bin", and a target without '?' is taken whole.
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws/v1/websocket") {
      co_await ServeWebSocket(std::move(stream), std::move(req));
      co_return;
    }
    constexpr std::string_view kFiles = "/files/";
    if (req.method() == http::verb::get && path.starts_with(kFiles)) {
      co_await ServeFile(stream, req, path.substr(kFiles.size()));
    } else {
      co_await Respond(stream, req.version(), 404, R"({"error":"no such endpoint"})");
    }
    co_await stream.async_shutdown(kNoThrow);
  }

  awaitable<void> ServeFile(TlsStream& stream, const http::request<http::string_body>& req,
                            std::string_view name) {
    // Checked first, so a redirect wins over a published file of the same name.
    if (auto location = dir_.Redirect(name)) {
      http::response<http::empty_body> res{http::status::found, req.version()};
      res.set(http::field::server, "directory-emulator");
      res.set(http::field::location, *location);
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, kNoThrow);
      co_return;
    }
    auto path = dir_.ServedFile(name);
    // An unpublished name becomes a failed read, so it and an unreadable file share the 404 below.
    auto content = path ? ReadFileToString(path->string()) : Result<std::string>(Fail(Error("")));
    if (!content) {
      co_await Respond(stream, req.version(), 404, R"({"error":"no such file"})");
      co_return;
    }
    co_await Respond(stream, req.version(), 200, std::move(*content), "application/octet-stream");
  }

  awaitable<void> ServeWebSocket(TlsStream stream, http::request<http::string_body> req) {
    if (!websocket::is_upgrade(req)) {
      co_await Respond(stream, req.version(), 400, R"({"error":"WebSocket upgrade expected"})");
      co_return;
    }
    if (dir_.behaviour().refuse == Refusal::kReject) {
      LogLine("refused an upgrade: refusing connections (503)");
      co_await Respond(stream, req.version(), 503, R"({"error":"refusing connections"})");
      co_return;
    }
    // Copies the request as received, query included, because the signature is verified over it.
    // This has to happen before the upgrade is accepted: a refusal can then still be a plain HTTP
    // 401.
    signing::Request signed_req;
    signed_req.method = std::string(req.method_string());
    signed_req.url = std::string(req.target());
    signed_req.host = std::string(req[http::field::host]);
    for (const auto& field : req) {
      signed_req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    auto uuid = dir_.Authenticate(signed_req);
    if (!uuid) {
      LogLine("refused a connection: " + uuid.error().message());
      co_await Respond(stream, req.version(), 401, R"({"error":"unauthorized"})");
      co_return;
    }

    auto session = std::make_shared<WsSession>(std::move(stream));
    WsStream& ws = session->ws();
    // The WebSocket stream has its own timeouts, set below. The TCP stream's handshake deadline
    // has to be switched off, or it would end the connection while it is in use.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;  // an idle device stays connected as long as it answers
    ws.set_option(timeouts);
    // A longer message fails the read, which disconnects the device before anything of that
    // message reaches the directory.
    ws.read_message_max(kMaxMessageSize);
    // Throws on failure, before Attach, so a failed upgrade leaves nothing to detach.
    co_await ws.async_accept(req, use_awaitable);

    dir_.Attach(*uuid, session);
    // The device name is captured by value because the session, and this callback with it, can
    // outlive the coroutine's locals.
    ws.control_callback([this, device = *uuid](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) dir_.CountPing(device);
    });
    LogLine("device " + *uuid + " connected");
    // Started after the upgrade, since messages cannot be written before it. Texts sent between
    // Attach and this point wait in the session's queue.
    net::co_spawn(io_, session->WriteLoop(), LogException);
    for (;;) {
      beast::flat_buffer message;
      auto [ec, n] = co_await ws.async_read(message, kNoThrow);
      // Has to come before the general error check: Freeze shows up as an aborted read, and
      // leaving the loop would detach the device. Holding here keeps it listed as connected until
      // Close.
      if (ec && session->frozen()) {
        LogLine("device " + *uuid + " frozen");
        co_await session->HoldWhileFrozen();
        break;
      }
      if (ec) break;
      Drop drop = Drop::kNone;
      auto answers = dir_.OnMessage(*uuid, beast::buffers_to_string(message.data()), &drop);
      if (drop != Drop::kNone) {
        LogLine("dropping the connection of device " + *uuid);
        if (drop == Drop::kMidAnswer) co_await WriteHalfFrame(ws, answers.front());
        // Closes the socket directly, as the session's Close would first send queued messages and
        // a proper close frame.
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        break;
      }
      if (answers.empty()) continue;
      // Looked up for each message, so a changed delay applies from the next answer on. No read
      // runs during the wait, which keeps answers in the order of their messages.
      if (int64_t delay = dir_.behaviour().delay_ms; delay > 0) {
        net::steady_timer wait(io_, std::chrono::milliseconds(delay));
        co_await wait.async_wait(kNoThrow);
      }
      for (auto& answer : answers) session->Send(std::move(answer));
    }
    // Wakes the writer so that it can report unfinished floods and let go of its reference to the
    // session.
    session->Ended();
    dir_.Detach(*uuid, session.get());
    LogLine("device " + *uuid + " disconnected");
  }

  // A server text frame whose header announces all of `text` followed by
  // only its first half: the peer reads a frame that never ends.
  static awaitable<void> WriteHalfFrame(WsStream& ws, const std::string& text) {
    std::string frame(1, '\x81');  // FIN, text; a server's frames are not masked
    uint64_t n = text.size();
    // The length takes one byte below 126; otherwise a marker of 126 or 127 precedes it in 2 or 8
    // bytes, highest byte first. A text of 5 bytes gives length byte 5 and 2 bytes of text; one of
    // 300 gives 126, 0x01, 0x2c and 150 bytes.
    if (n < 126) {
      frame += static_cast<char>(n);
    } else if (n < 65536) {
      frame += static_cast<char>(126);
      for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
    } else {
      frame += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
    }
    frame.append(text, 0, text.size() / 2);
    // Written to the TLS layer beneath the WebSocket stream, which would otherwise wrap these
    // bytes in a complete frame of its own.
    co_await net::async_write(ws.next_layer(), net::buffer(frame), kNoThrow);
  }

  // ---- the admin interface ----

  awaitable<void> ServeAdmin(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request because a read may already have taken in the start of the next
    // one.
    beast::flat_buffer buffer;
    for (;;) {
      // Renewed for each request, so a connection kept alive ends after 60 seconds without a new
      // one.
      stream.expires_after(kAdminIdleLimit);
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderSize);
      parser.body_limit(kMaxServedFileSize);
      // The header is read separately so that a client that sent "Expect: 100-continue" gets its
      // go-ahead; it may be holding back the body until then.
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
      if (hec) break;
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        co_await http::async_write(stream, go_on, kNoThrow);
      }
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (ec == http::error::body_limit) {
        co_await Respond(stream, parser.get().version(), 413, R"({"error":"body too large"})");
        // The rest of the body is still unread and would be parsed as the next request, so the
        // connection cannot be reused.
        break;
      }
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      // Runs to completion on the server's thread, with no suspension. Messages it sends to
      // sessions are only queued here and written later.
      AdminResponse out = dir_.HandleAdmin(
          std::string_view(req.method_string().data(), req.method_string().size()),
          std::string_view(req.target().data(), req.target().size()), std::move(req.body()));
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      res.set(http::field::server, "directory-emulator");
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(out.body);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
      if (wec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    // Marks the end of the stream for the client; the socket itself closes when the local stream
    // is destroyed on return.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Directory& dir_;
  // Before io_: connections still queued in io_ when it is destroyed use it.
  ssl::context tls_{ssl::context::tls_server};
  // The hint of 1 promises that a single thread runs the context. The acceptors and the signal set
  // are built on it and must be declared after it, so that they are destroyed first.
  net::io_context io_{1};
  tcp::acceptor listen_;
  tcp::acceptor admin_;
  net::signal_set signals_;
};

}  // namespace

// Returns a server that is already listening but accepts nothing until Run. If Init fails, the
// partly built server is destroyed here, which closes a port it had bound.
Result<std::unique_ptr<Server>> StartServer(const ServerOptions& options, Directory& directory) {
  auto server = std::make_unique<ServerImpl>(directory);
  if (auto st = server->Init(options); !st) return Fail(st.error());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace dz::emulator
