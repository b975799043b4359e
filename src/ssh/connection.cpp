#include "ssh/connection.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#ifdef _WIN32
#include <winsock2.h>  // POLLIN
#else
#include <poll.h>
#endif

#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/base64.h"
#include "core/format.h"
#include "platform/tcp.h"
#include "ssh/auth.h"
#include "ssh/host_key_check.h"

namespace quenra::ssh {

namespace {

constexpr int kIdlePollMs = 200;
constexpr size_t kCompactAfter = 1 << 20;

Error closedError() { return Error::plain("SSH connection closed"); }

std::string sessionError(ssh_session session, const char* fallback) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') return fallback;
  return text;
}

std::string dialAddress(const config::SSHServerConfig& server) {
  const std::string port = std::to_string(server.port);
  if (server.host.find(':') != std::string::npos) return "[" + server.host + "]:" + port;
  return server.host + ":" + port;
}

// The caller's reason once its context has ended, also when its deadline has passed before its
// timer fired.
std::optional<Error> callerEnd(const Context* cancel) {
  if (cancel == nullptr) return std::nullopt;
  if (auto err = cancel->err()) return err;
  auto deadline = cancel->deadline();
  if (deadline && *deadline <= Context::Clock::now()) return Error::deadlineExceeded();
  return std::nullopt;
}

// A connect that ended with the caller gives the caller's reason; one that ran out of the dial's
// own time reads like the connect's other failures.
Error tcpDialError(const Error& err, const std::string& address, const Context* cancel) {
  if (!err.isCancellation()) return err;
  if (auto ended = callerEnd(cancel)) return *ended;
  return Error::plain("dial tcp " + address + ": i/o timeout");
}

// Runs one step of the handshake in non-blocking mode until it no longer asks to be called again,
// waiting on the socket in between; the whole handshake shares the dial's context and deadline.
class Handshake {
 public:
  Handshake(ssh_session session, platform::SocketHandle socket, const Context& ctx, std::chrono::milliseconds timeout,
            const Context* cancel)
      : session_(session), socket_(socket), ctx_(ctx), timeout_(timeout), cancel_(cancel) {}

  template <class Step>
  std::optional<int> drive(Step step, int againCode) {
    for (;;) {
      int rc = step();
      if (rc != againCode) return rc;
      const bool wantWrite = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      if (auto err = platform::waitSocketReady(socket_, wantWrite, ctx_)) {
        waitFailure_ = std::move(err);
        return std::nullopt;
      }
    }
  }

  // Why drive() gave up: the caller's end, a wait that failed, or the deadline.
  Error timedOut() const {
    if (auto ended = callerEnd(cancel_)) return *ended;
    if (waitFailure_ && !waitFailure_->isCancellation()) return *waitFailure_;
    return Error::plain("timed out after " + formatDuration(timeout_) + " waiting for the server");
  }

 private:
  ssh_session session_;
  platform::SocketHandle socket_;
  Context ctx_;
  std::chrono::milliseconds timeout_;
  const Context* cancel_;
  std::optional<Error> waitFailure_;
};

Result<PublicKey> serverKey(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return fail(Error::plain("the server presented no host key"));
  }
  char* encoded = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &encoded);
  ssh_key_free(key);
  if (rc != SSH_OK || encoded == nullptr) return fail(Error::plain("cannot read the server's host key"));
  auto blob = base64::decode(encoded);
  ssh_string_free_char(encoded);
  if (!blob) return fail(Error::plain("cannot read the server's host key"));
  auto type = keyBlobType(*blob);
  if (!type) return fail(Error::plain("cannot read the server's host key"));
  return PublicKey{*type, std::move(*blob)};
}

std::optional<Error> authenticate(Handshake& h, ssh_session session, const std::vector<AuthMethod>& methods,
                                  const std::string& user) {
  std::vector<std::string> tried;
  for (const AuthMethod& method : methods) {
    const bool isKey = method.kind == AuthMethod::Kind::PublicKey;
    tried.push_back(isKey ? "publickey" : "password");
    auto rc = h.drive(
        [&] {
          return isKey ? ssh_userauth_publickey(session, nullptr, method.key.get())
                       : ssh_userauth_password(session, nullptr, method.password.c_str());
        },
        SSH_AUTH_AGAIN);
    if (!rc) return h.timedOut();
    if (*rc == SSH_AUTH_SUCCESS) return std::nullopt;
    if (*rc == SSH_AUTH_ERROR) return Error::plain("authentication failed: " + sessionError(session, "unknown error"));
  }
  std::string list;
  for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
  return Error::plain("unable to authenticate as " + quote(user) + ": the server accepted none of the methods tried (" +
                      list + ")");
}

}  // namespace

// ---- the channel's state, touched only by the owner thread -------------------------------------

struct Channel::State {
  enum class Phase { Opening, RequestingSubsystem, Open, Ended };

  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  ChannelEvents events;
  std::string subsystem;
  Phase phase = Phase::Opening;
  std::shared_ptr<Completion<std::shared_ptr<Channel>>> opened;
  std::optional<std::string> execCommand;
  bool execRequested = false;  // the request is out; its reply has not been taken yet
  std::shared_ptr<Completion<void>> execDone;
  std::vector<std::string> signals;
  std::string out;  // bytes waiting for the server's window
  size_t outOffset = 0;
  bool eofWanted = false;
  bool eofSent = false;
  bool closeWanted = false;
  bool closeSent = false;
  bool remoteClosed = false;
};

namespace {

int onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* st = static_cast<Channel::State*>(user);
  if (st->events.onData) st->events.onData(std::string_view(static_cast<const char*>(data), len), isStderr != 0);
  return static_cast<int>(len);
}

void onChannelExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* st = static_cast<Channel::State*>(user);
  if (st->events.onExitStatus) st->events.onExitStatus(status);
}

void onChannelExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  auto* st = static_cast<Channel::State*>(user);
  if (st->events.onExitSignal) st->events.onExitSignal(signal != nullptr ? signal : "");
}

void onChannelClose(ssh_session, ssh_channel, void* user) { static_cast<Channel::State*>(user)->remoteClosed = true; }

// Frees the session and, when that is still ours to do, closes the socket it was given. libssh
// closes the socket itself after a socket error, and in ssh_free while it still holds it, but
// ssh_disconnect only lets go of a socket it was handed: closing the number twice could close
// another thread's file that has meanwhile taken it.
void freeSession(ssh_session session, platform::SocketHandle socket, bool handedOver) {
  const bool heldBefore = handedOver && ssh_get_fd(session) != SSH_INVALID_SOCKET;
  if (heldBefore && ssh_is_connected(session) != 0) ssh_disconnect(session);
  const bool heldAfter = handedOver && ssh_get_fd(session) != SSH_INVALID_SOCKET;
  ssh_free(session);
  if (!handedOver || (heldBefore && !heldAfter)) platform::closeSocket(socket);
}

int onWake(socket_t fd, int, void*) {
  platform::drainWake(static_cast<platform::SocketHandle>(fd));
  return 0;
}

}  // namespace

// ---- the connection's core: libssh objects, the owner loop and what other threads post ---------

struct Connection::Core {
  using Task = std::function<void(const Error* ended)>;

  ssh_session session = nullptr;
  ssh_event event = nullptr;
  platform::SocketHandle socket = platform::kNoSocket;
  bool socketHandedOver = false;  // ssh_connect has taken the socket
  platform::WakePair wake;
  std::weak_ptr<Core> weakSelf;

  std::vector<std::shared_ptr<Channel::State>> channels;  // owner thread only

  // Guards posted, closeRequested, ended and endReason; held while signalling the wake pair, so
  // that no signal can reach it after the loop has closed it.
  std::mutex mu;
  std::vector<Task> posted;
  bool closeRequested = false;
  bool ended = false;
  std::optional<Error> endReason;
  std::atomic<bool> closedFlag{false};

  ~Core() {
    if (event != nullptr) ssh_event_free(event);
    if (session != nullptr) {
      freeSession(session, socket, socketHandedOver);
    } else {
      platform::closeSocket(socket);
    }
    platform::closeSocket(wake.reader);
    platform::closeSocket(wake.writer);
  }

  // Runs task on the owner thread, or at once with the reason when the connection has ended.
  void post(Task task) {
    std::unique_lock<std::mutex> lock(mu);
    if (ended) {
      Error reason = endReason.value_or(closedError());
      lock.unlock();
      task(&reason);
      return;
    }
    posted.push_back(std::move(task));
    platform::signalWake(wake.writer);
  }

  void requestClose() {
    closedFlag.store(true);
    std::lock_guard<std::mutex> lock(mu);
    if (ended || closeRequested) return;
    closeRequested = true;
    platform::signalWake(wake.writer);
  }

  void run();

 private:
  void runPosted();
  void step(const std::shared_ptr<Channel::State>& c);
  void completeOpen(const std::shared_ptr<Channel::State>& c);
  void finish(Channel::State& c, const std::optional<Error>& broken, bool sessionAlive);
  void flushWrites(Channel::State& c);
  void requestExec(Channel::State& c);
  std::optional<Error> lost();
  void teardown(const Error& reason);
};

void Connection::Core::runPosted() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu);
    tasks.swap(posted);
  }
  for (auto& task : tasks) task(nullptr);
}

std::optional<Error> Connection::Core::lost() {
  const int status = ssh_get_status(session);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(session) == 0) {
    return Error::plain("SSH connection lost: " + sessionError(session, "closed by the server"));
  }
  return std::nullopt;
}

void Connection::Core::completeOpen(const std::shared_ptr<Channel::State>& c) {
  c->phase = Channel::State::Phase::Open;
  auto opened = std::move(c->opened);
  c->opened.reset();
  if (opened) opened->set(std::make_shared<Channel>(weakSelf.lock(), c));
}

void Connection::Core::finish(Channel::State& c, const std::optional<Error>& broken, bool sessionAlive) {
  if (c.phase == Channel::State::Phase::Ended) return;
  const bool wasOpen = c.phase == Channel::State::Phase::Open;
  const Error reason = broken.value_or(Error::plain("SSH channel closed"));
  if (c.opened) c.opened->set(fail(reason));
  c.opened.reset();
  if (c.execDone) c.execDone->set(fail(reason));
  c.execDone.reset();
  c.phase = Channel::State::Phase::Ended;
  // A channel that never opened has had its failure reported through the open.
  if (wasOpen && c.events.onEnd) c.events.onEnd(broken);
  if (c.ch != nullptr) {
    ssh_remove_channel_callbacks(c.ch, &c.callbacks);
    if (sessionAlive) {
      // The server frees its side only when both closes have been exchanged.
      if (wasOpen && !c.closeSent) ssh_channel_close(c.ch);
      ssh_channel_free(c.ch);
    }
    c.ch = nullptr;
  }
  c.events = {};  // drops what the handlers hold, which may refer back to this channel
  c.out.clear();
}

void Connection::Core::flushWrites(Channel::State& c) {
  while (c.outOffset < c.out.size()) {
    const uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) break;
    const size_t n = std::min<size_t>(window, c.out.size() - c.outOffset);
    const int written = ssh_channel_write(c.ch, c.out.data() + c.outOffset, static_cast<uint32_t>(n));
    if (written < 0) {
      finish(c, Error::plain("writing to the SSH channel failed: " + sessionError(session, "unknown error")), true);
      return;
    }
    if (written == 0) break;
    c.outOffset += static_cast<size_t>(written);
  }
  if (c.outOffset == c.out.size()) {
    c.out.clear();
    c.outOffset = 0;
  } else if (c.outOffset > kCompactAfter) {
    c.out.erase(0, c.outOffset);
    c.outOffset = 0;
  }
}

void Connection::Core::step(const std::shared_ptr<Channel::State>& c) {
  using Phase = Channel::State::Phase;
  if (c->phase == Phase::Opening) {
    int rc = ssh_channel_open_session(c->ch);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      return finish(*c, Error::plain("opening an SSH channel failed: " + sessionError(session, "refused")), true);
    }
    if (c->subsystem.empty()) {
      completeOpen(c);
    } else {
      c->phase = Phase::RequestingSubsystem;
    }
  }
  if (c->phase == Phase::RequestingSubsystem) {
    int rc = ssh_channel_request_subsystem(c->ch, c->subsystem.c_str());
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      return finish(*c,
                    Error::plain("the server refused the " + c->subsystem + " subsystem: " +
                                 sessionError(session, "request denied")),
                    true);
    }
    completeOpen(c);
  }
  if (c->phase != Phase::Open) return;
  // A quick command's whole run, its close included, can come in the same read as the reply to
  // the exec request: that reply is taken before the close ends the channel.
  if (c->execCommand && !c->closeWanted && (!c->remoteClosed || c->execRequested)) requestExec(*c);
  if (c->remoteClosed) return finish(*c, std::nullopt, true);
  for (const auto& name : c->signals) ssh_channel_request_send_signal(c->ch, name.c_str());
  c->signals.clear();
  if (c->closeWanted) {
    if (!c->closeSent) {
      ssh_channel_close(c->ch);
      c->closeSent = true;
    }
    return;
  }
  if (c->execCommand) return;  // input waits until the command runs
  flushWrites(*c);
  if (c->phase == Phase::Open && c->eofWanted && !c->eofSent && c->out.empty()) {
    ssh_channel_send_eof(c->ch);
    c->eofSent = true;
  }
}

// Sends the exec request, or takes its reply once it has come.
void Connection::Core::requestExec(Channel::State& c) {
  const int rc = ssh_channel_request_exec(c.ch, c.execCommand->c_str());
  c.execRequested = true;
  if (rc == SSH_AGAIN) return;
  c.execCommand.reset();
  c.execRequested = false;
  auto done = std::move(c.execDone);
  c.execDone.reset();
  if (rc == SSH_OK) {
    done->set({});
  } else {
    done->set(fail(Error::plain("the server refused to run the command: " + sessionError(session, "denied"))));
  }
}

void Connection::Core::teardown(const Error& reason) {
  for (auto& c : channels) finish(*c, reason, false);
  channels.clear();
  if (event != nullptr) {
    ssh_event_remove_fd(event, static_cast<socket_t>(wake.reader));
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    event = nullptr;
  }
  freeSession(session, socket, socketHandedOver);
  session = nullptr;
  socket = platform::kNoSocket;
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    endReason = reason;
    tasks.swap(posted);
    platform::closeSocket(wake.reader);
    platform::closeSocket(wake.writer);
    wake = {};
  }
  closedFlag.store(true);
  for (auto& task : tasks) task(&reason);
}

void Connection::Core::run() {
  std::optional<Error> reason;
  int pollErrors = 0;
  for (;;) {
    runPosted();
    for (size_t i = 0; i < channels.size();) {
      auto c = channels[i];  // a copy: finishing may drop the last other reference
      step(c);
      if (c->phase == Channel::State::Phase::Ended) {
        channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    bool busy;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closeRequested) reason = closedError();
      busy = !posted.empty();
    }
    if (reason) break;
    if ((reason = lost())) break;
    // A signal may interrupt the poll (an error without a broken session); only a run of them
    // means the loop itself is broken.
    if (ssh_event_dopoll(event, busy ? 0 : kIdlePollMs) == SSH_ERROR && !lost()) {
      if (++pollErrors > 1000) {
        reason = Error::plain("SSH connection lost: the event loop kept failing");
        break;
      }
    } else {
      pollErrors = 0;
    }
  }
  teardown(*reason);
}

// ---- Connection ----------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Core> core, std::thread owner) : core_(std::move(core)), owner_(std::move(owner)) {}

Connection::~Connection() {
  close();
  if (!owner_.joinable()) return;
  if (owner_.get_id() == std::this_thread::get_id()) {
    owner_.detach();
  } else {
    owner_.join();
  }
}

void Connection::close() { core_->requestClose(); }

bool Connection::isClosed() const { return core_->closedFlag.load(); }

std::shared_ptr<Completion<std::shared_ptr<Channel>>> Connection::openChannel(std::string subsystem,
                                                                              ChannelEvents events) {
  auto opened = std::make_shared<Completion<std::shared_ptr<Channel>>>();
  auto state = std::make_shared<Channel::State>();
  state->subsystem = std::move(subsystem);
  state->events = std::move(events);
  state->opened = opened;
  Core* core = core_.get();
  core_->post([core, state](const Error* ended) {
    if (ended != nullptr) {
      state->opened->set(fail(*ended));
      state->opened.reset();
      state->events = {};
      return;
    }
    state->ch = ssh_channel_new(core->session);
    if (state->ch == nullptr) {
      state->opened->set(fail(Error::plain("opening an SSH channel failed: " + sessionError(core->session, "no memory"))));
      state->opened.reset();
      state->events = {};
      return;
    }
    state->callbacks.userdata = state.get();
    state->callbacks.channel_data_function = onChannelData;
    state->callbacks.channel_exit_status_function = onChannelExitStatus;
    state->callbacks.channel_exit_signal_function = onChannelExitSignal;
    state->callbacks.channel_close_function = onChannelClose;
    ssh_callbacks_init(&state->callbacks);
    ssh_set_channel_callbacks(state->ch, &state->callbacks);
    core->channels.push_back(state);
  });
  return opened;
}

Result<std::shared_ptr<Connection>> Connection::dial(const config::SSHServerConfig& server,
                                                     std::chrono::milliseconds timeout, const Context* cancel) {
  // The TCP connect and the whole handshake share one deadline, and end with the caller.
  const Context ctx = (cancel != nullptr ? *cancel : Context::background()).withTimeout(timeout);
  auto methods = buildAuthMethods(server);
  if (!methods) return fail(methods.error());
  const std::string address = dialAddress(server);
  auto hostKeys = hostKeyConfig(server, address);
  if (!hostKeys) return fail(hostKeys.error());

  if (server.port < 1 || server.port > 65535) {
    return fail(Error::plain("TCP dial failed: dial tcp " + address + ": port out of range (1-65535)"));
  }
  auto socket = platform::connectTcp(server.host, static_cast<int>(server.port), ctx);
  if (!socket) return fail(Error::wrapf("TCP dial failed", tcpDialError(socket.error(), address, cancel)));
  auto core = std::make_shared<Core>();
  core->socket = *socket;
  core->session = ssh_new();
  auto handshakeFailed = [](const Error& why) { return fail(Error::wrapf("SSH handshake failed", why)); };
  if (core->session == nullptr) return handshakeFailed(Error::plain("cannot create an SSH session"));

  ssh_session session = core->session;
  bool processConfig = false;
  int noDelay = 1;
  int verbosity = SSH_LOG_NOLOG;
  socket_t fd = static_cast<socket_t>(*socket);
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
  ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(session, SSH_OPTIONS_FD, &fd);
  ssh_options_set(session, SSH_OPTIONS_NODELAY, &noDelay);
  if (ssh_options_set(session, SSH_OPTIONS_USER, server.user.c_str()) != SSH_OK) {
    return handshakeFailed(Error::plain("invalid user name " + quote(server.user)));
  }
  if (!hostKeys->preferredAlgorithms.empty()) {
    std::string list;
    for (const auto& a : hostKeys->preferredAlgorithms) list += (list.empty() ? "" : ",") + a;
    if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK) {
      return handshakeFailed(Error::plain("the host-key algorithms recorded for the host (" + list +
                                          ") are not supported: " + sessionError(session, "unknown")));
    }
  }
  ssh_set_blocking(session, 0);

  Handshake handshake(session, *socket, ctx, timeout, cancel);
  core->socketHandedOver = true;
  auto rc = handshake.drive([&] { return ssh_connect(session); }, SSH_AGAIN);
  if (!rc) return handshakeFailed(handshake.timedOut());
  if (*rc != SSH_OK) return handshakeFailed(Error::plain(sessionError(session, "key exchange failed")));
  auto key = serverKey(session);
  if (!key) return handshakeFailed(key.error());
  if (auto refused = hostKeys->verify(address, *key)) return handshakeFailed(*refused);
  if (auto denied = authenticate(handshake, session, *methods, server.user)) return handshakeFailed(*denied);

  auto wake = platform::makeWakePair();
  if (!wake) return fail(wake.error());
  core->wake = *wake;
  core->event = ssh_event_new();
  if (core->event == nullptr || ssh_event_add_session(core->event, session) != SSH_OK ||
      ssh_event_add_fd(core->event, static_cast<socket_t>(wake->reader), POLLIN, onWake, nullptr) != SSH_OK) {
    return fail(Error::plain("cannot set up the SSH connection's event loop"));
  }
  core->weakSelf = core;
  std::thread owner;
  try {
    owner = std::thread([core] { core->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::plain(std::string("cannot start the SSH connection's thread: ") + e.what()));
  }
  return std::shared_ptr<Connection>(new Connection(core, std::move(owner)));
}

// ---- Channel ---------------------------------------------------------------------------------------

Channel::Channel(std::shared_ptr<Connection::Core> core, std::shared_ptr<State> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Channel::~Channel() { close(); }

std::shared_ptr<Completion<void>> Channel::exec(std::string command) {
  auto done = std::make_shared<Completion<void>>();
  core_->post([state = state_, command = std::move(command), done](const Error* ended) {
    if (ended != nullptr) return done->set(fail(*ended));
    if (state->phase != State::Phase::Open || state->closeWanted || state->execDone) {
      return done->set(fail(Error::plain("SSH channel closed")));
    }
    state->execCommand = command;
    state->execDone = done;
  });
  return done;
}

void Channel::write(std::string bytes) {
  core_->post([state = state_, bytes = std::move(bytes)](const Error* ended) mutable {
    if (ended != nullptr || state->phase != State::Phase::Open || state->closeWanted) return;
    if (state->out.empty()) {
      state->out = std::move(bytes);
    } else {
      state->out.append(bytes);
    }
  });
}

void Channel::sendEof() {
  core_->post([state = state_](const Error* ended) {
    if (ended == nullptr) state->eofWanted = true;
  });
}

void Channel::sendSignal(std::string name) {
  core_->post([state = state_, name = std::move(name)](const Error* ended) {
    if (ended == nullptr && state->phase == State::Phase::Open) state->signals.push_back(name);
  });
}

void Channel::close() {
  core_->post([state = state_](const Error*) { state->closeWanted = true; });
}

}  // namespace quenra::ssh
