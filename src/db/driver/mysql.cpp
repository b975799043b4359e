#include "db/driver/mysql.h"

#include <errmsg.h>
#include <mysql.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "platform/socket.h"
#include "db/driver/conn_string.h"
#include "db/driver/pooled_handle.h"
#include "db/driver/value.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;

constexpr unsigned kBinaryCharset = 63;
// The connection that sends KILL QUERY must not hang on a server that stopped answering.
constexpr unsigned kKillConnectTimeoutSecs = 5;
// How long the reset of a connection may take before the connection is closed instead.
constexpr auto kResetTimeout = std::chrono::seconds(5);

// Each thread that uses the client registers with it once and unregisters when it ends.
void ensureMySQLThread() {
  struct Scope {
    Scope() { mysql_thread_init(); }
    ~Scope() { mysql_thread_end(); }
  };
  initMySQLClientLibrary();
  thread_local Scope scope;
}

Error mysqlClientError(MYSQL* m) {
  return Error::plain(
      redactConnectionPasswords(strprintf("Error %u (%s): %s", mysql_errno(m), mysql_sqlstate(m), mysql_error(m))));
}

// The session settings every connection starts with, and gets back after a reset: the
// connection's own parameters, then what this client relies on. The server reports changes to
// the session after each statement, and reads statements as the splitter does: quotes with
// backslash escapes, "..." as strings (the modes that change that, alone or as part of another
// mode, are taken out of sql_mode).
std::vector<std::string> sessionSetup(const MySQLSettings& s) {
  std::vector<std::string> setup;
  if (!s.collation.empty()) setup.push_back("SET NAMES " + s.charset + " COLLATE " + s.collation);
  for (const auto& [name, value] : s.sessionVariables) setup.push_back("SET " + name + " = " + value);
  std::string mode = "CONCAT(',', @@SESSION.sql_mode, ',')";
  for (const char* quoting : {"ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE",
                              "POSTGRESQL"}) {
    mode = strprintf("REPLACE(%s, ',%s,', ',')", mode.c_str(), quoting);
  }
  setup.push_back("SET SESSION session_track_state_change = ON, SESSION sql_mode = TRIM(BOTH ',' FROM " + mode + ")");
  return setup;
}

Status runSetup(MYSQL* m, const MySQLSettings& s) {
  for (const std::string& stmt : sessionSetup(s)) {
    if (mysql_real_query(m, stmt.data(), stmt.size()) != 0) return fail(mysqlClientError(m));
  }
  return {};
}

// Seconds of a duration such as "5s", "1m30s", "500ms" or a plain number of seconds, rounded up.
std::optional<unsigned> parseSeconds(std::string_view text) {
  double total = 0;
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(size_t(end - text.data()));
    double unit = 1;
    if (text.substr(0, 2) == "ms") unit = 0.001, text.remove_prefix(2);
    else if (text.substr(0, 1) == "s") text.remove_prefix(1);
    else if (text.substr(0, 1) == "m") unit = 60, text.remove_prefix(1);
    else if (text.substr(0, 1) == "h") unit = 3600, text.remove_prefix(1);
    else if (!text.empty()) return std::nullopt;
    total += value * unit;
  }
  if (total < 0 || total > 1e9) return std::nullopt;
  return unsigned(std::ceil(total));
}

bool isIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

std::string mysqlTypeName(const MYSQL_FIELD& f) {
  const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
  const bool binary = f.charsetnr == kBinaryCharset;
  auto integer = [&](const char* name) { return std::string(isUnsigned ? "UNSIGNED " : "") + name; };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return integer("TINYINT");
    case MYSQL_TYPE_SHORT: return integer("SMALLINT");
    case MYSQL_TYPE_INT24: return integer("MEDIUMINT");
    case MYSQL_TYPE_LONG: return integer("INT");
    case MYSQL_TYPE_LONGLONG: return integer("BIGINT");
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VARCHAR: return "VARCHAR";
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING: return binary ? "BINARY" : "CHAR";
    default: return "";
  }
}

Result<MYSQL*> connectMySQL(const MySQLSettings& s, std::optional<unsigned> connectTimeout) {
  ensureMySQLThread();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail(Error::plain("out of memory allocating a MySQL connection"));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (connectTimeout) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &*connectTimeout);
  if (s.readTimeoutSecs) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &*s.readTimeoutSecs);
  if (s.writeTimeoutSecs) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &*s.writeTimeoutSecs);
  if (s.maxAllowedPacket) mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &*s.maxAllowedPacket);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
  // A server must not be able to read local files through LOAD DATA LOCAL.
  unsigned noLocalInfile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  my_bool on = 1, off = 0;
  switch (s.tls) {
    case MySQLSettings::Tls::Off: break;
    case MySQLSettings::Tls::Preferred:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
    case MySQLSettings::Tls::SkipVerify:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
    case MySQLSettings::Tls::Verify:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
  }
  unsigned long flags = CLIENT_MULTI_RESULTS | (s.clientFoundRows ? CLIENT_FOUND_ROWS : 0);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          s.database.empty() ? nullptr : s.database.c_str(), s.port, nullptr, flags)) {
    Error e = mysqlClientError(m);
    mysql_close(m);
    return fail(e);
  }
  if (auto st = runSetup(m, s); !st) {
    mysql_close(m);
    return fail(st.error());
  }
  return m;
}

class MySQLConnection : public PooledConnection {
 public:
  explicit MySQLConnection(MYSQL* m) : m_(m) {}
  ~MySQLConnection() override {
    ensureMySQLThread();  // the pool may close connections on its own thread
    mysql_close(m_);
  }
  MYSQL* get() const { return m_; }

  // An idle connection has nothing to read; anything there is the server closing it.
  bool isAlive() override { return platform::waitSocket(int(mysql_get_socket(m_)), false, 0) == platform::SocketWait::Timeout; }

 private:
  MYSQL* m_;
};

// A running statement that a cancelled context asks the server to stop. The kill runs on a thread
// of its own (the thread that ends a context must not wait on the network) and holds mu while it
// works, so that it never reaches a connection whose statement already finished.
struct KillTicket {
  std::mutex mu;
  bool finished = false;
  bool killSent = false;
  bool killStarted = false;
  unsigned long threadId = 0;
  int socket = -1;
  std::thread killer;
};

class MySQLHandle : public PooledDatabaseHandle {
 public:
  MySQLHandle(MySQLSettings settings, const PoolLimits& limits)
      : PooledDatabaseHandle(limits), settings_(std::move(settings)) {}

  DatabaseKind kind() const override { return DatabaseKind::MySQL; }

 private:
  friend class KillGuard;

  Result<std::unique_ptr<PooledConnection>> dial(const Context& ctx) override;
  Result<ExecResult> run(ConnectionPool::Lease& lease, const Context& ctx, std::string_view sql,
                         const std::vector<Json>& args, RowSink* sink, const StatementTraits& traits,
                         bool& sessionChanged) override;
  void restore(ConnectionPool::Lease& lease) override;
  void startKill(const std::shared_ptr<KillTicket>& ticket);
  Status readResult(MYSQL* m, MYSQL_RES* res, RowSink& sink, bool cancellable);

  MySQLSettings settings_;
};

// While it lives, the end of the context kills what runs on the connection; finish() says whether
// that happened (the connection is then in no known state).
class KillGuard {
 public:
  KillGuard(MySQLHandle& handle, MYSQL* m, const Context& ctx)
      : ticket_(newTicket(m)), registration_(ctx.onCancel([&handle, ticket = ticket_] { handle.startKill(ticket); })) {}
  ~KillGuard() { finish(); }
  KillGuard(const KillGuard&) = delete;
  KillGuard& operator=(const KillGuard&) = delete;

  int socket() const { return ticket_->socket; }

  bool finish() {
    registration_.release();
    std::thread killer;
    {
      std::lock_guard lock(ticket_->mu);
      ticket_->finished = true;
      killed_ = killed_ || ticket_->killSent;
      killer = std::move(ticket_->killer);
    }
    if (killer.joinable()) killer.join();
    return killed_;
  }

 private:
  static std::shared_ptr<KillTicket> newTicket(MYSQL* m) {
    auto ticket = std::make_shared<KillTicket>();
    ticket->threadId = mysql_thread_id(m);
    ticket->socket = int(mysql_get_socket(m));
    return ticket;
  }

  std::shared_ptr<KillTicket> ticket_;
  CancelRegistration registration_;
  bool killed_ = false;
};

Result<std::unique_ptr<PooledConnection>> MySQLHandle::dial(const Context& ctx) {
  std::optional<unsigned> timeout = settings_.connectTimeoutSecs;
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now()).count();
    unsigned fromDeadline = unsigned(std::max<int64_t>(1, left));
    if (!timeout || fromDeadline < *timeout) timeout = fromDeadline;
  }
  auto m = connectMySQL(settings_, timeout);
  if (!m) return fail(m.error());
  if (auto err = ctx.err()) {
    auto drop = std::make_unique<MySQLConnection>(*m);
    return fail(*err);
  }
  return std::unique_ptr<PooledConnection>(std::make_unique<MySQLConnection>(*m));
}

void MySQLHandle::startKill(const std::shared_ptr<KillTicket>& ticket) {
  std::lock_guard lock(ticket->mu);
  if (ticket->finished || ticket->killStarted) return;
  ticket->killStarted = true;
  MySQLSettings settings = settings_;
  try {
    ticket->killer = std::thread([settings = std::move(settings), ticket] {
      ensureMySQLThread();
      std::lock_guard lock(ticket->mu);
      if (ticket->finished) return;
      ticket->killSent = true;
      auto m = connectMySQL(settings, kKillConnectTimeoutSecs);
      bool killed = false;
      if (m) {
        std::string kill = "KILL QUERY " + std::to_string(ticket->threadId);
        killed = mysql_real_query(*m, kill.data(), kill.size()) == 0;
        mysql_close(*m);
      }
      // Without a second connection the statement is stopped by breaking its own connection.
      if (!killed) platform::shutdownSocket(ticket->socket);
    });
  } catch (const std::system_error&) {
    ticket->killSent = true;
    platform::shutdownSocket(ticket->socket);
  }
}

// Hands the rows to the sink until it has enough. The rest of a statement that may not be
// cancelled is read and dropped; the caller breaks off one that may (EndOfFile).
Status MySQLHandle::readResult(MYSQL* m, MYSQL_RES* res, RowSink& sink, bool cancellable) {
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<RawColumn> columns;
  for (unsigned i = 0; i < n; ++i) columns.push_back({fields[i].name, mysqlTypeName(fields[i])});
  if (auto st = sink.columns(columns); !st) return st;
  std::vector<Cell> cells(n);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] == nullptr) {
        cells[i] = Cell::null();
      } else {
        std::string_view bytes(row[i], lengths[i]);
        cells[i] = fields[i].charsetnr == kBinaryCharset ? Cell::blob(bytes) : Cell::text(bytes);
      }
    }
    auto more = sink.row(cells);
    if (!more) return fail(more.error());
    if (*more) continue;
    if (cancellable) return fail(Error::sentinel(Sentinel::EndOfFile));
    while (mysql_fetch_row(res) != nullptr) {
    }
    break;
  }
  if (mysql_errno(m) != 0) return fail(mysqlClientError(m));
  return {};
}

// mysql_reset_connection and the setup of a new connection; a server that does not answer within
// kResetTimeout has the connection closed instead.
void MySQLHandle::restore(ConnectionPool::Lease& lease) {
  ensureMySQLThread();
  MYSQL* m = lease.as<MySQLConnection>().get();
  const Context ctx = Context::background().withTimeout(kResetTimeout);
  KillGuard guard(*this, m, ctx);
  const bool reset = mysql_reset_connection(m) == 0 && runSetup(m, settings_);
  if (guard.finish() || !reset) lease.discard();
}

Result<ExecResult> MySQLHandle::run(ConnectionPool::Lease& lease, const Context& ctx, std::string_view sql,
                                    const std::vector<Json>& args, RowSink* sink, const StatementTraits& traits,
                                    bool& sessionChanged) {
  if (sql.find('\0') != std::string_view::npos) return fail(Error::plain(std::string(kNulInStatementMessage)));
  ensureMySQLThread();
  MYSQL* m = lease.as<MySQLConnection>().get();

  std::string text(sql);
  if (!args.empty()) {
    auto escape = [m](std::string_view s) {
      std::string out(s.size() * 2 + 1, '\0');
      out.resize(mysql_real_escape_string(m, out.data(), s.data(), s.size()));
      return out;
    };
    auto interpolated = interpolateMySQLArgs(sql, args, escape);
    if (!interpolated) return fail(interpolated.error());
    text = std::move(*interpolated);
  }

  KillGuard guard(*this, m, ctx);
  ExecResult exec;
  std::optional<Error> error;
  bool stoppedEarly = false;
  bool columnsSent = false;
  if (ctx.done()) {
    error = *ctx.err();  // ended just now: the statement is not sent at all
  } else if (mysql_real_query(m, text.data(), text.size()) != 0) {
    error = mysqlClientError(m);
  } else {
    bool first = true;
    while (true) {
      MYSQL_RES* res = mysql_use_result(m);
      if (res != nullptr) {
        if (first && sink != nullptr) {
          columnsSent = true;
          Status st = readResult(m, res, *sink, traits.cancellable);
          if (!st) {
            stoppedEarly = true;
            if (!st.error().is(Sentinel::EndOfFile)) error = st.error();
            // The rest is never read: freeing an unread result would drain it, so break the
            // connection first and let the server abort the statement.
            platform::shutdownSocket(guard.socket());
          }
        }
        mysql_free_result(res);
        if (stoppedEarly) break;
      } else if (mysql_field_count(m) != 0) {
        error = mysqlClientError(m);
        break;
      }
      if (first) {
        my_ulonglong affected = mysql_affected_rows(m);
        exec.rowsAffected = affected == my_ulonglong(-1) ? 0 : int64_t(affected);
        exec.lastInsertId = int64_t(mysql_insert_id(m));
        first = false;
      }
      int next = mysql_next_result(m);
      if (next > 0) error = mysqlClientError(m);
      if (next != 0) break;
    }
  }

  const bool lost = stoppedEarly || mysql_errno(m) == CR_SERVER_LOST || mysql_errno(m) == CR_SERVER_GONE_ERROR;
  if (!lost && !ctx.done()) {
    // The server says what the statement left: settings and variables, autocommit switched off,
    // a transaction still open (which no later statement could commit: it is rolled back now).
    const unsigned status = m->server_status;
    sessionChanged = traits.changesSession || (status & SERVER_SESSION_STATE_CHANGED) != 0 ||
                     (status & SERVER_STATUS_AUTOCOMMIT) == 0;
    if ((status & SERVER_STATUS_IN_TRANS) != 0) {
      constexpr std::string_view kRollback = "ROLLBACK";
      if (mysql_real_query(m, kRollback.data(), kRollback.size()) != 0) lease.discard();
      sessionChanged = true;
      if (!error) error = Error::plain(std::string(kTransactionLeftOpenMessage));
    }
  }
  const bool killed = guard.finish();
  if (killed || lost || ctx.done()) lease.discard();
  if (killed) {
    if (auto err = ctx.err()) return fail(*err);
  }
  if (error) return fail(*error);
  if (sink != nullptr && !columnsSent) {
    if (auto st = sink->columns({}); !st) return fail(st.error());
  }
  return exec;
}

}  // namespace

void initMySQLClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MySQLSettings mysqlSettings(const config::DatabaseConfig& cfg) {
  MySQLSettings s;
  s.host = cfg.host;
  s.port = unsigned(cfg.port);
  s.user = cfg.user;
  s.password = cfg.password;
  s.database = cfg.database;
  for (const auto& [key, value] : cfg.params) {
    auto invalid = [&] { s.invalid = strprintf("invalid value %s for parameter %s", quote(value).c_str(), key.c_str()); };
    if (key == "charset") {
      // a list such as "utf8mb4,utf8" names the preferred one first
      s.charset = value.substr(0, value.find(','));
    } else if (key == "collation") {
      s.collation = value;
      if (!isIdentifier(value)) invalid();
    } else if (key == "tls" || key == "ssl") {
      if (value == "true" || value == "1") s.tls = MySQLSettings::Tls::Verify;
      else if (value == "skip-verify") s.tls = MySQLSettings::Tls::SkipVerify;
      else if (value == "preferred") s.tls = MySQLSettings::Tls::Preferred;
      else if (value == "false" || value == "0") s.tls = MySQLSettings::Tls::Off;
      else invalid();
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto secs = parseSeconds(value);
      if (!secs) invalid();
      (key == "timeout" ? s.connectTimeoutSecs : key == "readTimeout" ? s.readTimeoutSecs : s.writeTimeoutSecs) = secs;
    } else if (key == "maxAllowedPacket") {
      unsigned long n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) invalid();
      if (n > 0) s.maxAllowedPacket = n;
    } else if (key == "clientFoundRows") {
      s.clientFoundRows = value == "true" || value == "1";
    } else if (key == "allowNativePasswords" || key == "parseTime" || key == "loc" || key == "interpolateParams" ||
               key == "multiStatements" || key == "allowAllFiles" || key == "columnsWithAlias") {
      // Settings of other clients that this one always has (or, for multiple statements and local
      // files, deliberately never has).
    } else if (isIdentifier(key)) {
      s.sessionVariables.emplace_back(key, value);
    } else {
      s.invalid = strprintf("invalid parameter name %s", quote(key).c_str());
    }
  }
  if (!isIdentifier(s.charset)) s.invalid = strprintf("invalid charset %s", quote(s.charset).c_str());
  return s;
}

Result<std::unique_ptr<DatabaseHandle>> openMySQL(const MySQLSettings& settings, const PoolLimits& limits) {
  if (settings.invalid) return fail(Error::plain(*settings.invalid));
  initMySQLClientLibrary();
  return std::unique_ptr<DatabaseHandle>(std::make_unique<MySQLHandle>(settings, limits));
}

Result<std::string> interpolateMySQLArgs(std::string_view sql, const std::vector<Json>& args,
                                         const std::function<std::string(std::string_view)>& escape) {
  // positions of the placeholders outside quoted text and comments
  std::vector<size_t> marks;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) j += (sql[j] == '\\' && c != '`') ? 2 : 1;
      i = j;
    } else if (c == '#' || (c == '-' && sql.substr(i, 3) == "-- ")) {
      size_t j = sql.find('\n', i);
      i = j == std::string_view::npos ? sql.size() : j;
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      size_t j = sql.find("*/", i + 2);
      i = j == std::string_view::npos ? sql.size() : j + 1;
    } else if (c == '?') {
      marks.push_back(i);
    }
  }
  if (marks.size() != args.size()) {
    return fail(Error::plain(strprintf("sql: expected %zu arguments, got %zu", marks.size(), args.size())));
  }
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t from = 0;
  for (size_t k = 0; k < marks.size(); ++k) {
    out.append(sql.substr(from, marks[k] - from));
    from = marks[k] + 1;
    const Json& a = args[k];
    if (a.is_null()) {
      out += "NULL";
    } else if (a.is_boolean()) {
      out += a.get<bool>() ? "1" : "0";
    } else if (a.is_number()) {
      out += *bindArgText(a);
    } else {
      out += "'" + escape(*bindArgText(a)) + "'";
    }
  }
  out.append(sql.substr(from));
  return out;
}

}  // namespace quenra::db
