/*
 * Speaks version 3 of the SFTP protocol over one SSH channel. Each request gets an id and a
 * completion in State::pending; the channel's data callback cuts the incoming stream into replies
 * and completes the request with the same id, while the caller waits in await. File copies keep
 * many requests in flight and take their replies in file order. When the channel ends or the
 * client closes, the waiting requests fail, and later ones fail at once with the first reason
 * recorded. An open handle has to be given back with closeHandle; readDir does so for its own.
 */
#include "ssh/sftp_client.h"

#include <deque>
#include <map>
#include <mutex>

#include "core/format.h"

namespace quenra::ssh {

struct SftpClient::Reply {
  uint8_t type = 0;
  std::string payload;  // after the request id
};

namespace {

// Message numbers of the SFTP protocol. kInit and kVersion carry no request id, which is why open
// and onData treat them apart from the rest.
enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kStat = 17,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusEof = 1;
// A server never needs more for answers to our requests (reads are 64 KiB, listings far less).
constexpr uint32_t kMaxPacket = 1 << 20;
// Requests of a copy in flight at once: 2 MiB, the size of the OpenSSH server's channel window.
constexpr size_t kPipelineDepth = 32;

const char* statusName(uint32_t code) {
  static const char* const names[] = {"SSH_FX_OK",          "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",
                                      "SSH_FX_PERMISSION_DENIED", "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE",
                                      "SSH_FX_NO_CONNECTION",     "SSH_FX_CONNECTION_LOST",
                                      "SSH_FX_OP_UNSUPPORTED"};
  // The table is indexed by the code, so its order is fixed: 4 gives SSH_FX_FAILURE, and 9 or more
  // lies past its end.
  return code < sizeof names / sizeof names[0] ? names[code] : "SSH_FX_UNKNOWN";
}

void putU32(std::string& out, uint32_t v) {
  // SFTP integers are big-endian: 258 is written as the bytes 0, 0, 1, 2.
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void putU64(std::string& out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads the fields of a reply in order; any short read makes ok() false.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }

  // A failed read returns 0 and leaves ok() false for good, so callers can read several fields in
  // a row and check once at the end.
  uint32_t u32() {
    if (data_.size() < 4) return bad32();
    const auto* b = reinterpret_cast<const unsigned char*>(data_.data());
    data_.remove_prefix(4);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  }
  uint64_t u64() {
    // The high half is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // The result is a view into the reply's payload, so it must be copied if it is to outlive the
  // Reply.
  std::string_view string() {
    uint32_t len = u32();
    if (!ok_ || data_.size() < len) {
      ok_ = false;
      return {};
    }
    std::string_view s = data_.substr(0, len);
    data_.remove_prefix(len);
    return s;
  }
  // The flags say which fields follow. Those we have no use for, such as the owner ids under 0x2
  // and the access time under 0x8, must still be read, or the next field, or the next entry of a
  // listing, would start at the wrong byte.
  SftpAttributes attrs() {
    SftpAttributes a;
    a.flags = u32();
    if (a.flags & 0x1) a.size = u64();
    if (a.flags & 0x2) {
      u32();
      u32();
    }
    if (a.flags & 0x4) a.permissions = u32();
    if (a.flags & 0x8) {
      u32();
      a.mtime = u32();
    }
    if (a.flags & 0x80000000u) {
      uint32_t count = u32();
      // The count comes from the server; testing ok_ ends the loop at the first missing field
      // however large the count is.
      for (uint32_t i = 0; i < count && ok_; ++i) {
        string();
        string();
      }
    }
    return a;
  }

 private:
  uint32_t bad32() {
    ok_ = false;
    return 0;
  }
  std::string_view data_;
  bool ok_ = true;
};

using Reply = SftpClient::Reply;
using Pending = std::shared_ptr<Completion<Reply>>;

Error protocolError(const std::string& what) { return Error::plain("SFTP protocol error: " + what); }

// "<op> <path>: <server message> (SSH_FX_...)" for a status reply.
Error statusError(std::string_view op, std::string_view path, const Reply& reply) {
  Reader r(reply.payload);
  uint32_t code = r.u32();
  std::string message(r.string());
  // Both the code and the message must be present. A message that is there but empty is replaced
  // by "failed".
  if (!r.ok()) return protocolError("malformed status reply to " + std::string(op));
  if (message.empty()) message = "failed";
  std::string subject(op);
  if (!path.empty()) subject += " " + std::string(path);
  return Error::plain(subject + ": " + message + " (" + statusName(code) + ")");
}

uint32_t statusCode(const Reply& reply) {
  Reader r(reply.payload);
  uint32_t code = r.u32();
  // The value for a malformed status equals neither kStatusOk nor kStatusEof, so callers take the
  // failure path, where statusError reports the bad reply.
  return r.ok() ? code : 0xffffffffu;
}

}  // namespace

// Shared by the client and the channel's callbacks, so it stays alive while a callback can still
// run, even after the SftpClient is gone.
struct SftpClient::State {
  std::mutex mu;  // guards everything but the input buffer
  std::map<uint32_t, Pending> pending;
  Pending versionWaiter;
  uint32_t nextId = 1;
  bool closed = false;
  std::optional<Error> closeReason;
  std::shared_ptr<Channel> channel;

  std::string in;  // owner thread only: bytes of replies not yet complete
  size_t inOffset = 0;

  void failAll(const Error& reason) {
    std::map<uint32_t, Pending> waiting;
    Pending version;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only the first reason is kept for later sends; a close that follows a broken connection
      // does not hide the cause.
      if (!closed) {
        closed = true;
        closeReason = reason;
      }
      // The waiters are taken out under the mutex and completed after it is released, so a woken
      // thread can call send without meeting a held lock. A second call finds none left.
      waiting.swap(pending);
      version = std::move(versionWaiter);
      versionWaiter.reset();
    }
    for (auto& [id, p] : waiting) p->set(fail(reason));
    if (version) version->set(fail(reason));
  }

  void shutDown(const Error& reason) {
    failAll(reason);
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Taking the channel out makes a repeated shutDown harmless and drops State's reference to a
      // channel whose callbacks refer back to State.
      ch = std::move(channel);
      channel.reset();
    }
    if (ch) ch->close();
  }

  Pending send(uint8_t type, std::string_view body) {
    auto done = std::make_shared<Completion<Reply>>();
    std::string packet;
    // Nine bytes go before the body: four of length, one of type and four of request id.
    packet.reserve(9 + body.size());
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed || !channel) {
        done->set(fail(closeReason.value_or(Error::plain("SFTP session closed"))));
        return done;
      }
      const uint32_t id = nextId++;
      // The request is registered before it is written, because the reply can arrive on the owner
      // thread before write returns.
      pending[id] = done;
      ch = channel;
      // The length leaves out its own four bytes. A stat of "/tmp" has a body of 8 bytes (length 4
      // plus the text), so 13 is written here and the packet takes 17 bytes.
      putU32(packet, static_cast<uint32_t>(5 + body.size()));
      packet.push_back(static_cast<char>(type));
      putU32(packet, id);
    }
    packet.append(body);
    // Writing happens outside the mutex, so packets of different threads may go out in another
    // order than their ids; replies are matched by id, so this does no harm.
    ch->write(std::move(packet));
    return done;
  }

  // Owner thread: splits the stream into replies and hands each to its request.
  void onData(std::string_view data) {
    in.append(data);
    // One call may bring part of a reply or several replies. Complete ones are handled in turn and
    // the remainder waits in the buffer for more data.
    while (in.size() - inOffset >= 4) {
      Reader header(std::string_view(in).substr(inOffset, 4));
      const uint32_t len = header.u32();
      // The length is checked before waiting for the body, so a wrong one cannot make the buffer
      // grow towards 4 GiB. At least the type byte has to be there.
      if (len < 1 || len > kMaxPacket) {
        return shutDown(protocolError(strprintf("reply of %u bytes", len)));
      }
      if (in.size() - inOffset - 4 < len) break;
      const auto type = static_cast<uint8_t>(in[inOffset + 4]);
      std::string_view body = std::string_view(in).substr(inOffset + 5, len - 1);
      // The length counts the type byte, so a reply of length 13 moves the offset by 17. body
      // stays valid because the buffer is not changed until the loop ends.
      inOffset += 4 + len;
      if (type == kVersion) {
        Pending waiter;
        {
          std::lock_guard<std::mutex> lock(mu);
          waiter = std::move(versionWaiter);
          versionWaiter.reset();
        }
        if (waiter) waiter->set(Reply{type, std::string(body)});
        continue;
      }
      if (body.size() < 4) return shutDown(protocolError("reply without request id"));
      Reader idReader(body.substr(0, 4));
      const uint32_t id = idReader.u32();
      Pending waiter;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = pending.find(id);
        // An id without an entry is ignored. A caller that gave up leaves its entry behind, and
        // the late reply removes it here.
        if (it != pending.end()) {
          waiter = std::move(it->second);
          pending.erase(it);
        }
      }
      if (waiter) waiter->set(Reply{type, std::string(body.substr(4))});
    }
    if (inOffset == in.size()) {
      in.clear();
      inOffset = 0;
    } else if (inOffset > (1u << 20)) {
      // Erasing moves the rest of the buffer, so consumed bytes are dropped only once they exceed
      // 1 MiB, or for free when nothing is left over.
      in.erase(0, inOffset);
      inOffset = 0;
    }
  }
};

namespace {

// Waits for the reply of a request until ctx ends.
Result<Reply> await(const Pending& p, const Context& ctx) {
  // Two failures are told apart: no result means ctx ended first, while a result holding an error
  // comes from failAll or send and is passed on as it is.
  auto r = p->wait(ctx);
  if (!r) return fail(ctx.err().value_or(Error::canceled()));
  return *r;
}

}  // namespace

// Returns nullopt when the deadline passes or cancel ends, and an error when the server refuses or
// the channel breaks; PooledClient::openChannelWithTimeout relies on this difference to decide
// whether to shut the connection down.
std::optional<Result<std::shared_ptr<SftpClient>>> SftpClient::open(Connection& connection,
                                                                     Clock::time_point deadline,
                                                                     const Context* cancel) {
  using Out = Result<std::shared_ptr<SftpClient>>;
  auto state = std::make_shared<State>();
  ChannelEvents events;
  events.onData = [state](std::string_view data, bool isStderr) {
    if (!isStderr) state->onData(data);
  };
  events.onEnd = [state](const std::optional<Error>& broken) {
    state->failAll(broken.value_or(Error::plain("SFTP session closed by the server")));
  };
  auto opened = connection.openChannel("sftp", std::move(events));
  auto channel = opened->waitUntil(deadline, cancel);
  if (!channel) {
    // A channel that opens after we gave up would have no owner, so it is closed when it arrives.
    opened->abandon([](Result<std::shared_ptr<Channel>>& late) {
      if (late) (*late)->close();
    });
    return std::nullopt;
  }
  if (!*channel) return Out(fail(channel->error()));

  auto version = std::make_shared<Completion<Reply>>();
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->channel = **channel;
    // The waiter has to be in place before the init packet goes out; onData drops a version reply
    // that finds none.
    state->versionWaiter = version;
  }
  std::string init;
  // Init has no request id, so send cannot build it: the length 5 covers the type byte and the
  // four bytes of the version number.
  putU32(init, 5);
  init.push_back(static_cast<char>(kInit));
  putU32(init, 3);
  (**channel)->write(std::move(init));
  auto reply = version->waitUntil(deadline, cancel);
  if (!reply) {
    state->shutDown(Error::plain("SFTP session closed"));
    return std::nullopt;
  }
  if (!*reply) return Out(fail((*reply).error()));
  Reader r((*reply)->payload);
  const uint32_t serverVersion = r.u32();
  // Requests and attributes here use the version 3 layout, so an older server is refused.
  if (!r.ok() || serverVersion < 3) {
    state->shutDown(Error::plain("SFTP session closed"));
    return Out(fail(protocolError(strprintf("unsupported SFTP version %u", serverVersion))));
  }
  return Out(std::make_shared<SftpClient>(state));
}

SftpClient::SftpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

SftpClient::~SftpClient() { close(); }

// May be called more than once, and the destructor calls it too; requests still waiting fail with
// this error.
void SftpClient::close() { state_->shutDown(Error::plain("SFTP session closed")); }

namespace {

Result<SftpAttributes> attrsReply(const Result<Reply>& reply, std::string_view op, std::string_view path) {
  if (!reply) return fail(reply.error());
  if (reply->type == kStatus) return fail(statusError(op, path, *reply));
  // Only after the status case is ruled out does another type count as a protocol error, so a
  // server's refusal keeps its own message.
  if (reply->type != kAttrs) return fail(protocolError("unexpected reply to " + std::string(op)));
  Reader r(reply->payload);
  SftpAttributes a = r.attrs();
  if (!r.ok()) return fail(protocolError("malformed attributes"));
  return a;
}

Status statusReply(const Result<Reply>& reply, std::string_view op, std::string_view path) {
  if (!reply) return fail(reply.error());
  if (reply->type != kStatus) return fail(protocolError("unexpected reply to " + std::string(op)));
  if (statusCode(*reply) != kStatusOk) return fail(statusError(op, path, *reply));
  return {};
}

std::string pathBody(std::string_view path) {
  // Handles are encoded the same way, a length and then the bytes, so calls that take a handle use
  // this as well.
  std::string body;
  putString(body, path);
  return body;
}

}  // namespace

Result<SftpAttributes> SftpClient::stat(const Context& ctx, const std::string& path) {
  return attrsReply(await(state_->send(kStat, pathBody(path)), ctx), "stat", path);
}

Result<SftpAttributes> SftpClient::lstat(const Context& ctx, const std::string& path) {
  return attrsReply(await(state_->send(kLstat, pathBody(path)), ctx), "lstat", path);
}

Result<std::string> SftpClient::openFile(const Context& ctx, const std::string& path, uint32_t flags) {
  std::string body = pathBody(path);
  putU32(body, flags);
  putU32(body, 0);  // no attributes: the server's defaults
  auto reply = await(state_->send(kOpen, body), ctx);
  if (!reply) return fail(reply.error());
  if (reply->type == kStatus) return fail(statusError("open", path, *reply));
  Reader r(reply->payload);
  std::string handle(r.string());
  // The handle is opaque bytes, copied out before the reply goes away. The type is checked
  // together with the read, so a string from another kind of reply is never returned.
  if (reply->type != kHandle || !r.ok()) return fail(protocolError("unexpected reply to open"));
  return handle;
}

Status SftpClient::closeHandle(const Context& ctx, const std::string& handle) {
  return statusReply(await(state_->send(kClose, pathBody(handle)), ctx), "close", "");
}

Status SftpClient::mkdir(const Context& ctx, const std::string& path) {
  std::string body = pathBody(path);
  putU32(body, 0);
  return statusReply(await(state_->send(kMkdir, body), ctx), "mkdir", path);
}

Status SftpClient::remove(const Context& ctx, const std::string& path) {
  return statusReply(await(state_->send(kRemove, pathBody(path)), ctx), "remove", path);
}

Status SftpClient::mkdirAll(const Context& ctx, const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as existing. Any failure other
  // than an ended ctx leads on to creating the directory.
  if (auto st = stat(ctx, path)) {
    if (st->isDirectory()) return {};
    return fail(Error::plain("mkdir " + path + ": not a directory"));
  } else if (ctx.done()) {
    return fail(st.error());
  }
  // Finds the parent by skipping trailing slashes and then the last name. For "/a/b/" end becomes
  // 4 and start 3, so the parent is "/a"; for "/a" start is 1 and the recursion stops before the
  // root.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto s = mkdirAll(ctx, path.substr(0, start - 1)); !s) return s;
  }
  auto made = mkdir(ctx, path);
  if (!made) {
    // "dir/." and races with another creator: what counts is that the directory is there now.
    auto st = lstat(ctx, path);
    if (st && st->isDirectory()) return {};
  }
  return made;
}

Result<std::vector<SftpEntry>> SftpClient::readDir(const Context& ctx, const std::string& path) {
  auto reply = await(state_->send(kOpendir, pathBody(path)), ctx);
  if (!reply) return fail(reply.error());
  if (reply->type == kStatus) return fail(statusError("opendir", path, *reply));
  Reader hr(reply->payload);
  const std::string handle(hr.string());
  if (reply->type != kHandle || !hr.ok()) return fail(protocolError("unexpected reply to opendir"));

  std::vector<SftpEntry> entries;
  std::optional<Error> failed;
  // Each request returns one page of names, and the end is announced by an EOF status, not by an
  // empty page.
  for (;;) {
    auto page = await(state_->send(kReaddir, pathBody(handle)), ctx);
    if (!page) {
      failed = page.error();
      break;
    }
    if (page->type == kStatus) {
      // EOF is the normal end of the listing; only other codes are errors. Failures leave the loop
      // instead of returning, so that the handle is closed first.
      if (statusCode(*page) != kStatusEof) failed = statusError("readdir", path, *page);
      break;
    }
    if (page->type != kName) {
      failed = protocolError("unexpected reply to readdir");
      break;
    }
    Reader r(page->payload);
    const uint32_t count = r.u32();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      SftpEntry e;
      e.name = std::string(r.string());
      r.string();  // the long name, for people
      e.attrs = r.attrs();
      if (r.ok() && e.name != "." && e.name != "..") entries.push_back(std::move(e));
    }
    if (!r.ok()) {
      failed = protocolError("malformed directory listing");
      break;
    }
  }
  // With ctx ended, waiting for the close reply would fail at once. The result is dropped because
  // it changes nothing about the entries already read.
  if (!ctx.done()) (void)closeHandle(ctx, handle);
  if (failed) return fail(*failed);
  return entries;
}

// Keeps up to kPipelineDepth reads in flight but waits for the oldest first, so sink receives the
// data in file order on the calling thread. The result is the number of bytes sink accepted.
Result<int64_t> SftpClient::readAll(const Context& ctx, const std::string& handle,
                                    const std::function<Status(std::string_view)>& sink,
                                    const std::function<void(int64_t)>& onChunk) {
  struct InFlight {
    uint64_t offset;
    Pending reply;
  };
  std::deque<InFlight> inFlight;
  uint64_t nextOffset = 0;
  int64_t total = 0;
  bool atEnd = false;
  for (;;) {
    while (!atEnd && inFlight.size() < kPipelineDepth) {
      if (auto err = ctx.err()) return fail(*err);
      std::string body = pathBody(handle);
      putU64(body, nextOffset);
      putU32(body, static_cast<uint32_t>(kSftpChunk));
      inFlight.push_back({nextOffset, state_->send(kRead, body)});
      nextOffset += kSftpChunk;
    }
    // Reached only after EOF, as the loop above otherwise sends at least one request.
    if (inFlight.empty()) return total;
    InFlight front = std::move(inFlight.front());
    inFlight.pop_front();
    auto reply = await(front.reply, ctx);
    if (!reply) return fail(reply.error());
    if (reply->type == kStatus) {
      if (statusCode(*reply) != kStatusEof) return fail(statusError("read", "", *reply));
      // Everything behind the end is ignored, even if the file grew meanwhile.
      atEnd = true;
      // Dropping the queue does not cancel the requests. State still holds them by id, and their
      // replies are taken in without anyone waiting.
      inFlight.clear();
      continue;
    }
    Reader r(reply->payload);
    std::string_view data = r.string();
    if (reply->type != kData || !r.ok() || data.size() > kSftpChunk) return fail(protocolError("unexpected reply to read"));
    if (auto s = sink(data); !s) return fail(s.error());
    total += static_cast<int64_t>(data.size());
    if (onChunk) onChunk(static_cast<int64_t>(data.size()));
    if (data.size() < kSftpChunk) {
      // A short read: the requests behind it no longer follow on; ask again from where it ended.
      inFlight.clear();
      // If the read at 131072 returns 1000 bytes, the next one starts at 132072. The last part of
      // a file usually ends this way too, and the new read then brings the EOF status that ends
      // the loop.
      nextOffset = front.offset + data.size();
    }
  }
}

// Sends up to kPipelineDepth writes ahead and counts bytes only when the server confirms them, so
// the result and onChunk show confirmed data, not data merely sent. After an error, writes already
// sent may still be carried out.
Result<int64_t> SftpClient::writeAll(const Context& ctx, const std::string& handle,
                                     const std::function<Result<size_t>(char* buffer, size_t size)>& source,
                                     const std::function<void(int64_t)>& onChunk) {
  struct InFlight {
    size_t size;
    Pending reply;
  };
  std::deque<InFlight> inFlight;
  std::string chunk(kSftpChunk, '\0');
  uint64_t offset = 0;
  int64_t confirmed = 0;
  bool atEnd = false;
  for (;;) {
    while (!atEnd && inFlight.size() < kPipelineDepth) {
      if (auto err = ctx.err()) return fail(*err);
      auto n = source(chunk.data(), chunk.size());
      if (!n) return fail(n.error());
      // Zero bytes mean the end of the source. It is not asked again, and the remaining replies
      // are still collected below.
      if (*n == 0) {
        atEnd = true;
        break;
      }
      std::string body = pathBody(handle);
      putU64(body, offset);
      // The bytes are copied into the request, so the one buffer can be refilled while earlier
      // writes are in flight.
      putString(body, std::string_view(chunk.data(), *n));
      inFlight.push_back({*n, state_->send(kWrite, body)});
      // Advances by what the source delivered, so a source that fills only part of the buffer
      // leaves no gap in the file.
      offset += *n;
    }
    if (inFlight.empty()) return confirmed;
    InFlight front = std::move(inFlight.front());
    inFlight.pop_front();
    if (auto s = statusReply(await(front.reply, ctx), "write", ""); !s) return fail(s.error());
    confirmed += static_cast<int64_t>(front.size);
    if (onChunk) onChunk(static_cast<int64_t>(front.size));
  }
}

}  // namespace quenra::ssh
