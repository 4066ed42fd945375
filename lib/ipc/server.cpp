#include "lib/ipc/server.h"
#include "lib/logger/components.h"

#include <system_error>
#include <thread>

#include "lib/crypto/wipe.h"
#include "lib/ipc/ipc_log.h"

namespace dz::ipc {

DZ_PACKAGE_LOGGER(Log, "lib_ipc")

namespace {

// Encodes a record; nlohmann throws only for text that is not UTF-8.
Result<std::string> Encode(const OrderedJson& record) {
  try {
    return ToJsonText(record);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

const Error& ErrServerClosed() {
  static const Error e = Error::Sentinel("use of closed network connection");
  return e;
}

}  // namespace

void responseError(IChannel& channel, int code, std::string_view reason) {
  auto text = Encode(ToJson(Response::Refusal(code, std::string(reason))));
  if (!text) {
    LOG_ERROR(Log(), "Encode response failed ({})", text.error());
    return;
  }
  if (auto st = channel.Write(*text); !st)
    LOG_ERROR(Log(), "Send response failed ({})", st.error());
}

void responseClient(const OrderedJson& record, IChannel& channel) {
  auto text = Encode(record);
  if (!text) {
    LOG_ERROR(Log(), "Fail to encode response ({})", text.error());
    return;
  }
  if (auto st = channel.Write(*text); !st) LOG_ERROR(Log(), "Response failed ({})", st.error());
}

struct Server::Conn {
  explicit Conn(std::unique_ptr<Connection> connection)
      : c(std::move(connection)), framing(*c, kDelimiter, &Log()), pipe(framing) {}
  std::unique_ptr<Connection> c;
  StringIpc framing;
  ChannelPipe pipe;
  bool authenticated = false;  // set by a successful "auth", never cleared
};

Server::Server(std::unique_ptr<Listener> listener, const Router& routes, Authenticator auth,
               size_t max_clients)
    : listener_(std::move(listener)),
      routeMap_(routes),
      auth_(std::move(auth)),
      max_clients_(max_clients) {}

Result<std::unique_ptr<Server>> Server::New(const std::string& path, const Router& routes,
                                            Authenticator auth, size_t max_clients) {
  auto listener = Listen(path);
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<Server>(
      new Server(std::move(*listener), routes, std::move(auth), max_clients));
}

Server::~Server() { (void)Close(); }

size_t Server::clients() {
  std::lock_guard guard(conns_mu_);
  return conns_.size();
}

Status Server::Handle() {
  {
    std::lock_guard guard(conns_mu_);
    if (stopped_) return Fail(ErrServerClosed());
    wg_.Add(1);
  }
  // Counted until the new connection is registered or dropped, so that Close
  // never returns while this call still uses the server.
  struct AcceptDone {
    WaitGroup& wg;
    ~AcceptDone() { wg.Done(); }
  } accept_done{wg_};

  auto accepted = listener_->Accept();
  if (!accepted) {
    bool stopping;
    {
      std::lock_guard guard(conns_mu_);
      stopping = stopped_;
    }
    if (stopping) {
      LOG_INFO(Log(), "ipc need to stop, stop handle");
    } else {
      LOG_ERROR(Log(), "accept failed ({})", accepted.error());
    }
    return Fail(accepted.error());
  }
  std::lock_guard guard(conns_mu_);
  if (stopped_) return Fail(ErrServerClosed());
  if (conns_.size() >= max_clients_) {
    // The connection is closed as it goes out of scope; the client sees end
    // of stream.
    LOG_WARNING(Log(), "too many clients ({}), connection refused", conns_.size());
    return Ok();
  }
  auto conn = std::make_shared<Conn>(std::move(*accepted));
  conns_.insert(conn);
  wg_.Add(1);
  try {
    std::thread([this, conn] { serve(conn); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads or memory for a stack: this client is closed (it sees
    // end of stream) and the next one is tried afresh. Failing the accept
    // would end the socket, and an escaping exception the agent.
    LOG_ERROR(Log(), "start connection failed ({})", e.what());
    conns_.erase(conn);
    wg_.Done();
  }
  return Ok();
}

void Server::serve(std::shared_ptr<Conn> conn) {
  while (true) {
    auto frame = conn->pipe.Read();
    if (!frame) {
      LOG_ERROR(Log(), "channel closed unexpectedly ({})", frame.error());
      break;
    }
    if (!*frame) {
      LOG_DEBUG(Log(), "channel closed by client");
      break;
    }
    handleRequest(*conn, **frame);
  }
  conn->c->Shutdown();
  {
    std::lock_guard guard(conns_mu_);
    conns_.erase(conn);
  }
  conn.reset();
  wg_.Done();
}

void Server::authenticate(Conn& conn, const Json& data) {
  auto key = auth_ ? auth_(data, conn.pipe) : Result<std::string>(Fail(Error("no handshake")));
  if (!key) {
    LOG_WARNING(Log(), "SRP failed");
    return;
  }
  auto stage = EncryptedChannel::New(*key);
  crypto::Wipe(*key);
  if (!stage) {
    LOG_ERROR(Log(), "NewEncryptedChannel ({})", stage.error());
    return;
  }
  conn.pipe.AddPipe(std::move(*stage));
  conn.authenticated = true;
}

void Server::handleRequest(Conn& conn, std::string_view frame) {
  auto req = ParseRequest(frame);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({}, {})", req.error(), frame);
    responseError(conn.pipe, kCodeMalformed, "invalid request");
    return;
  }
  if (req->action == "auth") {
    authenticate(conn, req->data);
    return;
  }
  auto route = routeMap_.find(req->action);
  if (route == routeMap_.end() || !route->second.Handler) {
    LOG_ERROR(Log(), "Request of unknown action ({})", req->action);
    responseError(conn.pipe, kCodeMalformed, "unknown action");
    return;
  }
  IHandler* handler = nullptr;
  Response response;
  if (route->second.NeedAuthenticated && !conn.authenticated) {
    response = Response::Refusal(kCodeActionRequires, "action requires");
  } else {
    handler = route->second.Handler.get();
    response = handler->Handle(req->data);
  }
  auto text = Encode(ToJson(response));
  Status written = Ok();
  if (!text) {
    LOG_ERROR(Log(), "Encode response failed ({})", text.error());
  } else if (written = conn.pipe.Write(*text); !written) {
    LOG_ERROR(Log(), "Send response failed ({})", written.error());
  }
  // Responses may carry secrets (the random key): the encoded copy is wiped
  // here, the record itself by its handler's AfterHandle.
  if (text) crypto::Wipe(*text);
  if (handler != nullptr) handler->AfterHandle(response);
  if (!text) {
    responseError(conn.pipe, kCodeGeneral, "encode response failed");
  } else if (!written) {
    responseError(conn.pipe, kCodeGeneral, "write response failed");
  }
}

Status Server::Close() {
  std::lock_guard serial(lock_);
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard guard(conns_mu_);
    if (stopped_) return Ok();
    stopped_ = true;
    open.assign(conns_.begin(), conns_.end());
  }
  Status closed = listener_->Shutdown();
  if (!closed) LOG_WARNING(Log(), "ipc close failed {}", closed.error());
  // Ending the open connections keeps a stop within its bound even while a
  // client holds its connection open.
  for (auto& conn : open) conn->c->Shutdown();
  open.clear();
  wg_.Wait();
  return closed;
}

}  // namespace dz::ipc
