#include "db/driver/postgres.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "core/format.h"
#include "platform/socket.h"
#include "db/driver/conn_string.h"
#include "db/driver/libpq_lazy.h"
#include "db/driver/pooled_handle.h"
#include "db/driver/value.h"
#include "db/sql/classify.h"

namespace quenra::db {
namespace {

using Clock = std::chrono::steady_clock;
using config::DatabaseKind;

// How often a waiting statement looks at its context; bounds the delay of a cancellation.
constexpr int kWaitSliceMs = 50;
// How long a cancelled statement may take to wind down before its connection is dropped.
constexpr auto kCancelGrace = std::chrono::seconds(5);

constexpr Oid kByteaOid = 17;

void discardNotice(void*, const char*) {}

const std::unordered_map<Oid, std::string_view>& typeNames() {
  static const std::unordered_map<Oid, std::string_view> names = {
      {16, "BOOL"},          {17, "BYTEA"},        {18, "CHAR"},        {19, "NAME"},         {20, "INT8"},
      {21, "INT2"},          {23, "INT4"},         {24, "REGPROC"},     {25, "TEXT"},         {26, "OID"},
      {114, "JSON"},         {142, "XML"},         {600, "POINT"},      {650, "CIDR"},        {700, "FLOAT4"},
      {701, "FLOAT8"},       {705, "UNKNOWN"},     {774, "MACADDR8"},   {790, "MONEY"},       {829, "MACADDR"},
      {869, "INET"},         {1042, "BPCHAR"},     {1043, "VARCHAR"},   {1082, "DATE"},       {1083, "TIME"},
      {1114, "TIMESTAMP"},   {1184, "TIMESTAMPTZ"}, {1186, "INTERVAL"}, {1266, "TIMETZ"},     {1560, "BIT"},
      {1562, "VARBIT"},      {1700, "NUMERIC"},    {2249, "RECORD"},    {2278, "VOID"},       {2950, "UUID"},
      {3614, "TSVECTOR"},    {3802, "JSONB"},      {1000, "_BOOL"},     {1001, "_BYTEA"},     {1005, "_INT2"},
      {1007, "_INT4"},       {1016, "_INT8"},      {1009, "_TEXT"},     {1015, "_VARCHAR"},   {1021, "_FLOAT4"},
      {1022, "_FLOAT8"},     {1231, "_NUMERIC"},   {1182, "_DATE"},     {1115, "_TIMESTAMP"}, {1185, "_TIMESTAMPTZ"},
      {2951, "_UUID"},       {199, "_JSON"},       {3807, "_JSONB"},
  };
  return names;
}

std::string postgresTypeName(Oid oid) {
  auto it = typeNames().find(oid);
  return it != typeNames().end() ? std::string(it->second) : std::to_string(oid);
}

// libpq messages end in a newline and may span lines; one line reads better inside other errors.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "ERROR: relation "x" does not exist (SQLSTATE 42P01)"
Error resultError(const PGresult* res, PGconn* conn) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    const char* msg = PQresultErrorMessage(res);
    return Error::plain(oneLine(msg && *msg ? msg : PQerrorMessage(conn)));
  }
  return Error::plain(strprintf("%s: %s (SQLSTATE %s)", severity ? severity : "ERROR", primary, state ? state : ""));
}

// Decodes bytea text output: hex ("\x616263") or the old escape format ("abc\\\001").
bool decodeBytea(std::string_view text, std::string& out) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    out.reserve((text.size() - 2) / 2);
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      int hi = hex(text[i]), lo = hex(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
    }
    return text.size() % 2 == 0;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) && isOctal(text[i + 3])) {
      out += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

class PgConnection : public PooledConnection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }
  PGconn* get() const { return conn_; }

  // A server that shut down or ended the session has sent its last message and closed the socket.
  // Its last message reads as a notice while idle; the end of the stream then fails the read.
  bool isAlive() override {
    for (int i = 0; i < 4 && PQstatus(conn_) == CONNECTION_OK; ++i) {
      if (platform::waitSocket(PQsocket(conn_), false, 0) != platform::SocketWait::Ready) break;
      if (!PQconsumeInput(conn_)) return false;
      while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
    }
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  PGconn* conn_;
};

// One statement in flight on a connection: waits for results while watching the context, and
// asks the server to cancel the statement when the context ends or the caller has seen enough.
class PgStatement {
 public:
  PgStatement(PGconn* conn, const Context& ctx) : conn_(conn), ctx_(ctx) {}

  // The next result, or null at the end (or when the connection had to be given up).
  PGresult* next() {
    while (PQisBusy(conn_)) {
      if (!cancelSent_ && ctx_.done()) cancel();
      if (cancelSent_ && Clock::now() - cancelSentAt_ > kCancelGrace) {
        broken_ = true;  // the server does not wind down: drop the connection instead of waiting
        return nullptr;
      }
      if (platform::waitSocket(PQsocket(conn_), false, kWaitSliceMs) == platform::SocketWait::Failed) break;
      if (!PQconsumeInput(conn_)) break;
    }
    return PQgetResult(conn_);
  }

  void cancel() {
    if (cancelSent_) return;
    cancelSent_ = true;
    cancelSentAt_ = Clock::now();
    if (PGcancel* c = PQgetCancel(conn_)) {
      char errbuf[256];
      PQcancel(c, errbuf, sizeof errbuf);
      PQfreeCancel(c);
    }
  }

  bool cancelSent() const { return cancelSent_; }
  // The connection is no longer in a known state.
  bool broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

 private:
  PGconn* conn_;
  const Context& ctx_;
  bool cancelSent_ = false;
  bool broken_ = false;
  Clock::time_point cancelSentAt_;
};

Error postgresClientError(std::string_view text) { return Error::plain(redactConnectionPasswords(oneLine(text))); }

// Runs a statement of our own on a connection that has finished the caller's statement (ROLLBACK,
// DISCARD ALL), within a short deadline of its own: the caller's may already have passed.
bool runCommand(PGconn* conn, const char* sql) {
  if (!PQsendQuery(conn, sql)) return false;
  const Context ctx = Context::background().withTimeout(kCancelGrace);
  PgStatement stmt(conn, ctx);
  bool ok = true;
  while (PGresult* res = stmt.next()) {
    ok = ok && PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
  }
  return ok && !stmt.broken() && !stmt.cancelSent();
}

// Reads the results of one statement sent on a connection.
class ResultReader {
 public:
  ResultReader(PGconn* conn, const Context& ctx, RowSink* sink, const StatementTraits& traits)
      : conn_(conn), ctx_(ctx), sink_(sink), traits_(traits), stmt_(conn, ctx), reading_(sink != nullptr) {}

  void run() {
    while (PGresult* res = stmt_.next()) {
      const bool stop = take(res);
      PQclear(res);
      if (stop) return;
    }
  }

  PgStatement& statement() { return stmt_; }
  std::optional<Error>& error() { return error_; }
  const ExecResult& exec() const { return exec_; }
  bool columnsSent() const { return columnsSent_; }
  // COPY with the client left the connection waiting for data: it cannot be used again.
  bool copyAbandoned() const { return copyAbandoned_; }

 private:
  // Handles one result; true when reading must end here.
  bool take(PGresult* res) {
    const ExecStatusType status = PQresultStatus(res);
    switch (status) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        if (reading_ && !columnsSent_) sendColumns(res);
        if (reading_ && status == PGRES_SINGLE_TUPLE) sendRow(res);
        if (status == PGRES_TUPLES_OK) exec_.rowsAffected += std::strtoll(PQcmdTuples(res), nullptr, 10);
        return false;
      case PGRES_COMMAND_OK:
        exec_.rowsAffected += std::strtoll(PQcmdTuples(res), nullptr, 10);
        return false;
      case PGRES_EMPTY_QUERY: return false;
      case PGRES_COPY_IN:
        // The server waits for rows from us: end the copy with an error, and it reports that.
        setError(Error::plain(std::string(kCopyToClientMessage)));
        PQputCopyEnd(conn_, std::string(kCopyToClientMessage).c_str());
        return false;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The server streams rows to us until the end of the copy; the connection is given up.
        setError(Error::plain(std::string(kCopyToClientMessage)));
        copyAbandoned_ = true;
        return true;
      default: {
        // the error of a cancel we sent ourselves because enough rows had come is no failure
        const bool ownCancel = stmt_.cancelSent() && !ctx_.done() && !reading_;
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        if (!(ownCancel && state && std::string_view(state) == "57014")) setError(resultError(res, conn_));
        return false;
      }
    }
  }

  void sendColumns(PGresult* res) {
    std::vector<RawColumn> columns;
    const int n = PQnfields(res);
    for (int i = 0; i < n; ++i) columns.push_back({PQfname(res, i), postgresTypeName(PQftype(res, i))});
    columnsSent_ = true;
    if (auto st = sink_->columns(columns); !st) failReading(st.error());
  }

  void sendRow(PGresult* res) {
    const int n = PQnfields(res);
    cells_.assign(size_t(n), Cell::null());
    bytea_.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      if (PQgetisnull(res, 0, i)) continue;
      std::string_view raw(PQgetvalue(res, 0, i), size_t(PQgetlength(res, 0, i)));
      if (PQftype(res, i) == kByteaOid && decodeBytea(raw, bytea_[size_t(i)])) {
        cells_[size_t(i)] = Cell::blob(bytea_[size_t(i)]);
      } else {
        cells_[size_t(i)] = Cell::text(raw);
      }
    }
    auto more = sink_->row(cells_);
    if (!more) {
      failReading(more.error());
    } else if (!*more) {
      // Enough rows: the rest is dropped unread, and the statement cancelled only when stopping
      // it can undo nothing.
      reading_ = false;
      if (traits_.cancellable) stmt_.cancel();
    }
  }

  void failReading(const Error& e) {
    setError(e);
    reading_ = false;
    stmt_.cancel();
  }

  void setError(Error e) {
    if (!error_) error_ = std::move(e);
  }

  PGconn* conn_;
  const Context& ctx_;
  RowSink* sink_;
  const StatementTraits& traits_;
  PgStatement stmt_;
  bool reading_;  // false once the caller has enough rows or a row failed
  bool columnsSent_ = false;
  bool copyAbandoned_ = false;
  ExecResult exec_;
  std::optional<Error> error_;
  std::vector<Cell> cells_;
  std::vector<std::string> bytea_;
};

class PostgresHandle : public PooledDatabaseHandle {
 public:
  PostgresHandle(std::vector<std::string> keys, std::vector<std::string> values, const PoolLimits& limits)
      : PooledDatabaseHandle(limits), keys_(std::move(keys)), values_(std::move(values)) {}

  DatabaseKind kind() const override { return DatabaseKind::Postgres; }

 private:
  Result<std::unique_ptr<PooledConnection>> dial(const Context& ctx) override;
  Result<ExecResult> run(ConnectionPool::Lease& lease, const Context& ctx, std::string_view sql,
                         const std::vector<Json>& args, RowSink* sink, const StatementTraits& traits,
                         bool& sessionChanged) override;
  // DISCARD ALL: settings back to their start values, temporary objects, prepared statements,
  // cursors, listeners and advisory locks gone.
  void restore(ConnectionPool::Lease& lease) override {
    if (!runCommand(lease.as<PgConnection>().get(), "DISCARD ALL")) lease.discard();
  }

  std::vector<std::string> keys_;
  std::vector<std::string> values_;
};

Result<std::unique_ptr<PooledConnection>> PostgresHandle::dial(const Context& ctx) {
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < keys_.size(); ++i) {
    keys.push_back(keys_[i].c_str());
    values.push_back(values_[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return fail(Error::plain("out of memory allocating a PostgreSQL connection"));
  auto owned = std::make_unique<PgConnection>(conn);
  if (PQstatus(conn) == CONNECTION_BAD) return fail(postgresClientError(PQerrorMessage(conn)));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(postgresClientError(PQerrorMessage(conn)));
    if (auto err = ctx.err()) return fail(*err);
    platform::SocketWait w = platform::waitSocket(PQsocket(conn), state == PGRES_POLLING_WRITING, kWaitSliceMs);
    if (w == platform::SocketWait::Timeout) continue;
    state = PQconnectPoll(conn);
  }
  PQsetNoticeProcessor(conn, discardNotice, nullptr);
  return std::unique_ptr<PooledConnection>(std::move(owned));
}

Result<ExecResult> PostgresHandle::run(ConnectionPool::Lease& lease, const Context& ctx, std::string_view sql,
                                       const std::vector<Json>& args, RowSink* sink, const StatementTraits& traits,
                                       bool& sessionChanged) {
  if (sql.find('\0') != std::string_view::npos) return fail(Error::plain(std::string(kNulInStatementMessage)));
  PGconn* conn = lease.as<PgConnection>().get();

  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> params;
  texts.reserve(args.size());
  for (const Json& a : args) texts.push_back(bindArgText(a));
  for (const auto& t : texts) params.push_back(t ? t->c_str() : nullptr);
  const std::string text(sql);
  // The extended protocol takes exactly one statement: text that the server would cut into
  // several is refused whole.
  if (!PQsendQueryParams(conn, text.c_str(), int(params.size()), nullptr, params.data(), nullptr, nullptr, 0)) {
    lease.discard();
    return fail(postgresClientError(PQerrorMessage(conn)));
  }
  if (sink != nullptr) PQsetSingleRowMode(conn);

  ResultReader reader(conn, ctx, sink, traits);
  reader.run();
  PgStatement& stmt = reader.statement();
  std::optional<Error>& error = reader.error();
  if (reader.copyAbandoned() || stmt.broken() || (stmt.cancelSent() && ctx.done())) {
    lease.discard();
  } else {
    sessionChanged = traits.changesSession;
    switch (PQtransactionStatus(conn)) {
      case PQTRANS_IDLE: break;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR:
        // No later statement could commit it: roll it back now, and say so.
        if (!runCommand(conn, "ROLLBACK")) lease.discard();
        sessionChanged = true;
        if (!error) error = Error::plain(std::string(kTransactionLeftOpenMessage));
        break;
      default: lease.discard();
    }
  }
  if (ctx.done() && stmt.cancelSent()) return fail(*ctx.err());
  if (stmt.broken() && !error) error = postgresClientError(PQerrorMessage(conn));
  if (error) return fail(*error);
  if (sink != nullptr && !reader.columnsSent()) {
    if (auto st = sink->columns({}); !st) return fail(st.error());
  }
  return reader.exec();
}

}  // namespace

Result<std::unique_ptr<DatabaseHandle>> openPostgres(const std::string& connStr, const PoolLimits& limits) {
  if (auto unavailable = loadPostgresClientLibrary()) return fail(*unavailable);
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(connStr.c_str(), &err);
  if (options == nullptr) {
    std::string msg = err ? err : "invalid connection string";
    PQfreemem(err);
    return fail(postgresClientError(msg));
  }
  std::vector<std::string> keys, values;
  std::string userOptions;
  bool hasEncoding = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "options") {
      userOptions = o->val;
      continue;
    }
    if (key == "client_encoding") hasEncoding = true;
    keys.push_back(key);
    values.push_back(o->val);
  }
  PQconninfoFree(options);
  // Rows are read as text: UTF-8, and dates in the ISO style the time scanner reads. Statements are
  // read as the splitter reads them: backslashes are ordinary characters in '...' strings. Both
  // come last, so they hold whatever the connection's own options say; RESET ALL and DISCARD ALL
  // return to them.
  if (!hasEncoding) keys.push_back("client_encoding"), values.push_back("UTF8");
  constexpr std::string_view kOwnOptions = "-c DateStyle=ISO -c standard_conforming_strings=on";
  keys.push_back("options");
  values.push_back(userOptions.empty() ? std::string(kOwnOptions) : userOptions + " " + std::string(kOwnOptions));
  return std::unique_ptr<DatabaseHandle>(std::make_unique<PostgresHandle>(std::move(keys), std::move(values), limits));
}

}  // namespace quenra::db
