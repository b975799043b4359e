/*
 * Runs one transfer call from its raw input to a finished reply. sftpTransfer validates, puts the
 * timeout on a derived context and builds a Transfer, the state the helpers share during the call.
 * sftpUpload or sftpDownload then leases a session, goes through the sources and lets the copy
 * routines append to the shared items and bytes. A source that fails becomes an item with an error
 * and the next one is tried. When the context is found to have ended, the loop stops and what was
 * gathered so far is returned as a partial result.
 */
#include "ssh/sftp_transfer.h"

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/utf8.h"
#include "core/validation.h"
#include "platform/fs.h"
#include "platform/env.h"
#include "platform/path.h"
#include "ssh/sftp_copy.h"

namespace quenra::ssh {

const std::string_view kSFTPTransferDescription =
    "Transfer files and directories between local and remote over SFTP. Supports batch transfers with multiple "
    "sources and recursive directory uploads/downloads. Use `direction='upload'` for local→remote or "
    "`direction='download'` for remote→local. Specify one or more `sources` (files or directories) and a single "
    "`destination`. Returns per-file results in `items`, each with a per-item `error` on failure. The `items` list "
    "is capped at 500 entries; when more files are transferred, `truncation.total_count` carries the full count "
    "while the message counts and `total_bytes` still cover every file. For running commands instead of moving "
    "files use `ssh_execute`. Connection names come from `ssh_list_connections`. Default timeout: 600s (10 "
    "minutes, max 3600).";

namespace {

using Outcome = ToolOutcome<SFTPTransferOutput>;

Error validation(std::string message) { return Error::kinded(ErrorKind::Validation, std::move(message)); }

// What one call knows while it runs.
struct Transfer {
  // The references point at the caller's arguments and at the context that carries the timeout, so
  // a Transfer must not outlive the call. It is built by position in sftpTransfer, which ties that
  // initializer to the order of these fields.
  const Context& ctx;
  const config::Config& cfg;
  SSHPool& pool;
  const SFTPTransferInput& in;
  std::chrono::steady_clock::time_point started;
  TransferProgress progress;
  std::vector<SFTPTransferItem> items;
  int64_t bytes = 0;

  std::string host() const {
    auto it = cfg.sshServers.find(in.connection);
    return it == cfg.sshServers.end() ? std::string() : it->second.host;
  }

  // The items beyond 500, or beyond what a reply can carry, are counted but not listed.
  SFTPTransferOutput output(const std::string& message) {
    // Moves the items into the reply, so it can be called only once, and counts() has to be read
    // before it.
    SFTPTransferOutput out;
    out.message = message;
    out.totalBytes = bytes;
    out.elapsed = formatElapsedSeconds(std::chrono::steady_clock::now() - started);
    const size_t budget = structuredOutputBudget();
    size_t cost = 0;
    size_t kept = 0;
    for (; kept < items.size() && kept < kSFTPMaxItems; ++kept) {
      // Remote names are bytes, not necessarily UTF-8.
      SFTPTransferItem& item = items[kept];
      // Converted before the cost is taken, so the budget is charged for the text that is really
      // sent.
      item.path = utf8::toValid(item.path);
      if (item.error) item.error->message = utf8::toValid(item.error->message);
      cost += replyCostOfJson(record::toJson(item).dump());
      // The item that overruns the budget is left out as well: with a budget of 1000 and items
      // costing 400 each, the sum reaches 1200 at the third and two are kept. A first item that is
      // too large leaves the list empty.
      if (cost > budget) break;
    }
    if (kept < items.size()) {
      // The total has to be taken before the resize, which throws the surplus items away.
      out.truncation = TruncationInfo{true, static_cast<int64_t>(items.size()), std::nullopt};
      items.resize(kept);
    }
    out.items = std::move(items);
    return out;
  }

  // Gives text such as "3/5 items (2048 bytes)". Failed items count in the second number only, and
  // the bytes cover completed files, since a failed copy adds nothing to them.
  std::string counts() const {
    int64_t ok = 0;
    for (const auto& item : items) ok += item.error ? 0 : 1;
    return strprintf("%lld/%zu items (%lld bytes)", static_cast<long long>(ok), items.size(),
                     static_cast<long long>(bytes));
  }

  // Moves the progress to a whole number of sources: index 0 of 3 reports 1 of 3. Sources that
  // were skipped with an error do not get here.
  void reportSourceDone(int64_t index, const std::string& verb, const std::string& base) const {
    if (progress.report) {
      progress.report(ctx, static_cast<double>(index + 1), static_cast<double>(progress.sourceCount), verb + " " + base);
    }
  }

  // The context is looked at before the pool, so an ended call takes no session, and again after a
  // failure, so that a cancellation or timeout is returned as itself and not dressed up as an SSH
  // error. The timeout mapping in sftpTransfer relies on this.
  Result<SftpLease> openSFTP() {
    if (auto ended = ctx.err()) return fail(*ended);
    auto lease = pool.openSFTP(cfg, in.connection, &ctx);
    if (lease) return lease;
    if (auto ended = ctx.err()) return fail(*ended);
    return fail(Error::kinded(ErrorKind::SSH, "on server '" + in.connection + "'", lease.error()));
  }
};

// Closes the session and gives the pool use back when the transfer is over.
struct LeaseGuard {
  // Only a reference, so the guard must be declared after the lease: it is then destroyed first,
  // while the lease still exists.
  SftpLease& lease;
  ~LeaseGuard() {
    lease.client->close();
    lease.release();
  }
};

// The counts are part of the argument and so are read before output() empties the list. When
// cancelled, the result carries both the items so far and the error that ended the context;
// Error::canceled() stands in if the context names none.
Outcome finishUpload(Transfer& t, bool cancelled) {
  const std::string where = t.host() + ":" + t.in.destination;
  if (cancelled) {
    Error ended = t.ctx.err().value_or(Error::canceled());
    return Outcome::partial(t.output("Cancelled after uploading " + t.counts() + " to " + where), ended);
  }
  return Outcome::ok(t.output("Uploaded " + t.counts() + " to " + where));
}

Outcome finishDownload(Transfer& t, bool cancelled) {
  const std::string where = "from " + t.host() + " to " + t.in.destination;
  if (cancelled) {
    Error ended = t.ctx.err().value_or(Error::canceled());
    return Outcome::partial(t.output("Cancelled after downloading " + t.counts() + " " + where), ended);
  }
  return Outcome::ok(t.output("Downloaded " + t.counts() + " " + where));
}

// Looks at all sources on the local disk before connecting. Missing ones become items at once,
// ahead of those for copied files, and only the valid ones count in the progress: three sources
// with one missing are reported as two.
Outcome sftpUpload(Transfer& t) {
  if (auto ended = t.ctx.err()) return Outcome::failed(*ended);
  struct Source {
    // Points into the input's list, which stays unchanged during the call.
    const std::string* given;
    platform::FileStat stat;
  };
  std::vector<Source> valid;
  for (const auto& source : t.in.sources) {
    auto st = platform::statPath(source);
    if (!st) {
      t.items.push_back({source, 0, ItemError{"not_found", "not found: " + source}});
    } else {
      valid.push_back({&source, *st});
    }
  }
  // With nothing to copy no session is opened, so an unknown connection would go unnoticed; it is
  // looked up here to fail the call as it should, before the reply lists the missing sources.
  if (valid.empty()) {
    if (t.cfg.sshServers.count(t.in.connection) == 0) {
      return Outcome::failed(
          Error::kinded(ErrorKind::NotFound, "SSH connection '" + t.in.connection + "' not found"));
    }
    return finishUpload(t, false);
  }
  auto lease = t.openSFTP();
  if (!lease) return Outcome::failed(lease.error());
  LeaseGuard guard{*lease};
  SftpClient& sftp = *lease->client;

  const int64_t n = static_cast<int64_t>(valid.size());
  t.progress.sourceCount = n;
  for (int64_t i = 0; i < n; ++i) {
    if (t.ctx.done()) return finishUpload(t, true);
    t.progress.sourceIndex = i;
    const std::string& source = *valid[i].given;
    const std::string base = localBaseName(source);
    if (valid[i].stat.type == platform::EntryType::Directory) {
      auto walked = uploadDir(t.ctx, sftp, source, t.in.destination, t.progress, t.items, t.bytes);
      if (!walked) {
        // An ended context makes the whole call partial. Otherwise the error that stopped the tree
        // is added as one more item under the source's path, next to the items of files already
        // handled.
        if (t.ctx.done()) return finishUpload(t, true);
        t.items.push_back({source, 0, ItemError{"io", "error: " + walked.error().text()}});
        continue;
      }
    } else {
      // A single valid file takes the destination as its full name, unless the server says it is a
      // directory: "a.txt" to "/srv/b.txt" is stored as b.txt, but to an existing "/srv" as
      // "/srv/a.txt". A failed stat, as for a path that does not exist yet, leaves the destination
      // as the name.
      std::string remote = t.in.destination;
      if (n > 1) {
        remote = joinRemote(t.in.destination, base);
      } else if (auto st = sftp.stat(t.ctx, t.in.destination); st && st->isDirectory()) {
        remote = joinRemote(t.in.destination, base);
      }
      auto copied = uploadFile(t.ctx, sftp, source, remote, valid[i].stat.size, t.progress);
      if (!copied) {
        // The interrupted file gets no item, so the counts in the message cover only files that
        // were finished or failed on their own.
        if (t.ctx.done()) return finishUpload(t, true);
        t.items.push_back({base, 0, ItemError{"io", "error: " + copied.error().text()}});
        continue;
      }
      t.items.push_back({base, *copied, std::nullopt});
      t.bytes += *copied;
    }
    t.reportSourceDone(i, "Uploaded", base);
  }
  return finishUpload(t, false);
}

Outcome sftpDownload(Transfer& t) {
  auto lease = t.openSFTP();
  if (!lease) return Outcome::failed(lease.error());
  LeaseGuard guard{*lease};
  SftpClient& sftp = *lease->client;

  const int64_t n = static_cast<int64_t>(t.in.sources.size());
  t.progress.sourceCount = n;
  // Decided once before the loop, so directories made by the downloads themselves cannot change
  // where later sources land.
  const bool intoDirectory = n > 1 || platform::isDirectory(t.in.destination);
  for (int64_t i = 0; i < n; ++i) {
    if (t.ctx.done()) return finishDownload(t, true);
    t.progress.sourceIndex = i;
    const std::string& source = t.in.sources[i];
    // This stat follows links, so a link to a directory given as a source is walked as a
    // directory, unlike links met inside a tree.
    auto st = sftp.stat(t.ctx, source);
    if (!st) {
      if (t.ctx.done()) return finishDownload(t, true);
      t.items.push_back({source, 0, ItemError{"not_found", "not found: " + source}});
      continue;
    }
    const std::string base = remoteBaseName(source);
    const bool isDir = st->isDirectory();
    // The source's own name decides where it lands, so it passes the same check as the names inside.
    std::optional<std::string> rel = cleanDownloadRelative(base);
    // The name matters only when it becomes part of the local path; a single file with a plain
    // destination skips the test. ".." has no cleaned form and is refused, and so is "a\..", which
    // would shrink to the destination itself. "." and "/" may do that, as their contents belong
    // directly in it. Past this point rel holds a value wherever it is used.
    if ((isDir || intoDirectory) && (!rel || (base != "." && base != "/" && *rel == "."))) {
      t.items.push_back({source, 0, ItemError{"validation", outsideDownloadMessage(source)}});
      continue;
    }
    if (isDir) {
      const std::string root = platform::joinPath(t.in.destination, *rel);
      auto walked = downloadDir(t.ctx, sftp, source, root, t.progress, t.items, t.bytes);
      if (!walked) {
        if (t.ctx.done()) return finishDownload(t, true);
        t.items.push_back({source, 0, ItemError{"io", "error: " + walked.error().text()}});
        continue;
      }
    } else {
      const std::string local = intoDirectory ? platform::joinPath(t.in.destination, *rel) : t.in.destination;
      auto copied = downloadFile(t.ctx, sftp, source, local, static_cast<int64_t>(st->size), t.progress);
      if (!copied) {
        if (t.ctx.done()) return finishDownload(t, true);
        t.items.push_back({base, 0, ItemError{"io", "error: " + copied.error().text()}});
        continue;
      }
      t.items.push_back({base, *copied, std::nullopt});
      t.bytes += *copied;
    }
    t.reportSourceDone(i, "Downloaded", base);
  }
  return finishDownload(t, false);
}

// A NUL ends a C string, so a path containing one could be cut short on its way to the system and
// name a different file.
std::optional<Error> rejectNul(std::string_view what, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  return validation(std::string(what) + " must not contain a NUL byte");
}

}  // namespace

// These bounds go with the checks made during the call: the same maximum is passed to
// resolveTimeoutSecs, and validateSFTPInput refuses an empty list of sources.
RangeMap sftpTransferRanges() {
  RangeSpec timeout;
  timeout.minimum = 1;
  timeout.maximum = static_cast<double>(kSFTPMaxTimeoutSecs);
  RangeSpec sources;
  sources.minItems = 1;
  return {{"timeout_secs", timeout}, {"sources", sources}};
}

// Has to agree with the comparison in sftpTransfer, which accepts the same two words.
EnumMap sftpTransferEnums() { return {{"direction", {"upload", "download"}}}; }

// Returns the first problem found, with presence checked before NUL bytes. The value of direction
// is not judged here but in sftpTransfer.
std::optional<Error> validateSFTPInput(const SFTPTransferInput& in) {
  if (auto err = requireField("connection", in.connection)) return err;
  if (auto err = requireField("direction", in.direction)) return err;
  if (in.sources.empty()) return validation("the 'sources' parameter requires at least one path");
  for (size_t i = 0; i < in.sources.size(); ++i) {
    // Trimming serves the test alone: a path of blanks is refused, while one with blanks around it
    // is used as given. The index in the message starts at 0.
    if (trimSpace(in.sources[i]).empty()) return validation(strprintf("sources[%zu] must not be empty", i));
  }
  if (auto err = requireField("destination", in.destination)) return err;
  if (auto err = rejectNul("the 'connection' parameter", in.connection)) return err;
  for (size_t i = 0; i < in.sources.size(); ++i) {
    if (auto err = rejectNul(strprintf("sources[%zu]", i), in.sources[i])) return err;
  }
  return rejectNul("the 'destination' parameter", in.destination);
}

ToolOutcome<SFTPTransferOutput> sftpTransfer(const Context& ctx, const config::Config& cfg, SSHPool& pool,
                                             const ProgressFunc& progress, const SFTPTransferInput& in) {
  if (auto err = validateSFTPInput(in)) return Outcome::failed(*err);
  auto timeout = resolveTimeoutSecs("timeout_secs", in.timeoutSecs, kSFTPDefaultTimeoutSecs, kSFTPMaxTimeoutSecs);
  if (!timeout) return Outcome::failed(timeout.error());
  if (in.direction != "upload" && in.direction != "download") {
    return Outcome::failed(validation("the 'direction' parameter must be 'upload' or 'download'"));
  }
  // One timeout covers everything from here on: getting the session, looking up the sources and
  // copying them.
  const Context runCtx = ctx.withTimeout(*timeout);
  Transfer t{runCtx, cfg, pool, in, std::chrono::steady_clock::now(), TransferProgress{progress, 0, 0}, {}, 0};
  // The direction was checked above, so whatever is not an upload is a download.
  Outcome outcome = in.direction == "upload" ? sftpUpload(t) : sftpDownload(t);
  // Only the error is replaced, so a partial outcome keeps the items and counts gathered before
  // the time ran out. A plain cancellation passes through unchanged.
  if (outcome.error && outcome.error->is(Sentinel::DeadlineExceeded)) {
    outcome.error = Error::kinded(ErrorKind::Timeout, "timed out after " + formatDuration(*timeout));
  }
  return outcome;
}

}  // namespace quenra::ssh
