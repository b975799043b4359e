#pragma once

// One SSH client connection and its channels.
//
// libssh lets one thread at a time use a session and its channels, so every connection has an
// owner thread that makes all of the session's library calls: it runs a small event loop over the
// socket and a wake-up pair, carries out what other threads post to it, and hands incoming data
// and channel events to the channels' handlers. Command sessions and SFTP on the same connection
// interleave freely, because no caller ever holds the session while it waits for the server.
// close() from any thread ends the loop at once: every pending operation then fails.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "ssh/completion.h"

namespace quenra::ssh {

// Called on the connection's owner thread; they must not block.
struct ChannelEvents {
  std::function<void(std::string_view data, bool isStderr)> onData;
  std::function<void(int status)> onExitStatus;
  std::function<void(const std::string& signal)> onExitSignal;
  // Once, when an opened channel is over: closed by the server (no error), or ended with the
  // connection.
  std::function<void(const std::optional<Error>& broken)> onEnd;
};

class Channel;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // TCP connect, key exchange, host-key verification and authentication, all of it within the
  // timeout. The errors are those of the pool's dial: "TCP dial failed: ...", "SSH handshake
  // failed: ...", and the authentication and host-key errors as they are. When cancel ends first,
  // the dial stops with its error inside them.
  static Result<std::shared_ptr<Connection>> dial(const config::SSHServerConfig& server,
                                                  std::chrono::milliseconds timeout, const Context* cancel = nullptr);

  ~Connection();  // closes and waits for the owner thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a session channel, and requests the subsystem on it when one is named. The completion
  // carries the channel once the server has confirmed everything.
  std::shared_ptr<Completion<std::shared_ptr<Channel>>> openChannel(std::string subsystem, ChannelEvents events);

  // Ends the connection from any thread, at once; later calls do nothing.
  void close();
  bool isClosed() const;

  struct Core;

 private:
  Connection(std::shared_ptr<Core> core, std::thread owner);

  std::shared_ptr<Core> core_;
  std::thread owner_;
};

// A channel of a connection; every call is safe from any thread and returns at once.
class Channel {
 public:
  struct State;
  Channel(std::shared_ptr<Connection::Core> core, std::shared_ptr<State> state);
  ~Channel();  // closes

  // Asks the server to run the command; the completion carries the server's answer.
  std::shared_ptr<Completion<void>> exec(std::string command);
  // Queues bytes for the channel; they go out as the server's window allows.
  void write(std::string bytes);
  // Tells the server that no more input will come (after the bytes already queued).
  void sendEof();
  // Sends a signal such as "KILL" to the remote command.
  void sendSignal(std::string name);
  // Closes the channel; its onEnd follows when the server confirms (or the connection ends).
  void close();

 private:
  std::shared_ptr<Connection::Core> core_;
  std::shared_ptr<State> state_;
};

}  // namespace quenra::ssh
