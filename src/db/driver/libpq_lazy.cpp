/*
 * Defines the libpq functions under their own names and passes each call on to a libpq opened at
 * run time. A call goes through pq(), which takes a table of function pointers from loaded(); the
 * first use of loaded() opens the library and fills the table, and later uses share that outcome.
 * One macro list produces both the table's fields and the symbol lookups, so the two cannot
 * differ. Without a usable library, the functions that return a value give a failure or empty one,
 * and the void ones do nothing.
 */
#include "db/driver/libpq_lazy.h"

#include <libpq-fe.h>

#include <mutex>

#include "platform/dynamic_library.h"

namespace quenra::db {
namespace {

// A function added here gets its pointer and its lookup, but its forwarder at the end must be
// written by hand. A forwarder for a name not listed does not compile, as LibPq lacks that member.
#define QUENRA_LIBPQ_FUNCTIONS(X)                                                                                   \
  X(PQconnectStartParams) X(PQconnectPoll) X(PQfinish) X(PQstatus) X(PQtransactionStatus) X(PQerrorMessage)       \
  X(PQsocket) X(PQconsumeInput) X(PQnotifies) X(PQfreemem) X(PQisBusy) X(PQgetResult) X(PQgetCancel)               \
  X(PQfreeCancel) X(PQcancel) X(PQsendQuery) X(PQsendQueryParams) X(PQsetSingleRowMode) X(PQresultStatus)          \
  X(PQclear) X(PQcmdTuples) X(PQputCopyEnd) X(PQresultErrorField) X(PQresultErrorMessage) X(PQnfields) X(PQfname)  \
  X(PQftype) X(PQgetisnull) X(PQgetvalue) X(PQgetlength) X(PQsetNoticeProcessor) X(PQconninfoParse)                \
  X(PQconninfoFree)

struct LibPq {
// The type comes from the declaration in libpq-fe.h, so pointer and header agree. The leading ::
// is needed because the field has the same name as the function: PQfinish becomes
// decltype(&::PQfinish) PQfinish = nullptr.
#define QUENRA_POINTER(name) decltype(&::name) name = nullptr;
  QUENRA_LIBPQ_FUNCTIONS(QUENRA_POINTER)
#undef QUENRA_POINTER
};

// Once loaded() has filled it, exactly one of the two is set.
struct Loaded {
  std::optional<LibPq> api;
  std::optional<Error> error;
};

const Loaded& loaded() {
  // A static local is initialised once, and threads arriving meanwhile wait for it. A failure is
  // kept as well, so a library installed later is not noticed until the program restarts.
  static const Loaded result = [] {
    Loaded out;
#if defined(_WIN32)
    auto library = platform::loadLibrary({"libpq.dll"});
#else
    auto library = platform::loadLibrary({"libpq.so.5", "libpq.so"});
#endif
    if (!library) {
      out.error = Error::wrapf("the PostgreSQL client library (libpq) cannot be loaded", library.error());
      return out;
    }
    // Filled locally and handed out only when complete, so no forwarder can meet a null pointer in
    // the table.
    LibPq api;
    bool complete = true;
// Only the first missing name is reported, since complete is false from then on: with PQsendQuery
// and PQclear both absent, the message names PQsendQuery, which is earlier in the list.
#define QUENRA_LOOKUP(name)                                                                                      \
  api.name = reinterpret_cast<decltype(api.name)>(platform::librarySymbol(*library, #name));                    \
  if (api.name == nullptr && complete) {                                                                         \
    complete = false;                                                                                            \
    out.error = Error::plain("the PostgreSQL client library (libpq) has no " #name ": it is too old");          \
  }
    QUENRA_LIBPQ_FUNCTIONS(QUENRA_LOOKUP)
#undef QUENRA_LOOKUP
    if (complete) out.api = api;
    return out;
  }();
  return result;
}

// The library's functions; every caller got here through an open connection, so the library is
// loaded. Should it not be, each function answers as for a broken connection.
const LibPq* pq() {
  const Loaded& l = loaded();
  // The pointer stays valid after the return because it points into the static result of loaded().
  return l.api ? &*l.api : nullptr;
}

}  // namespace

// This is where the reason for a failed load can be had; the forwarders only answer with failure
// values.
std::optional<Error> loadPostgresClientLibrary() { return loaded().error; }

}  // namespace quenra::db

using quenra::db::pq;

extern "C" {

PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values, int expandDbname) {
  return pq() ? pq()->PQconnectStartParams(keywords, values, expandDbname) : nullptr;
}
PostgresPollingStatusType PQconnectPoll(PGconn* conn) { return pq() ? pq()->PQconnectPoll(conn) : PGRES_POLLING_FAILED; }
void PQfinish(PGconn* conn) {
  if (pq()) pq()->PQfinish(conn);
}
ConnStatusType PQstatus(const PGconn* conn) { return pq() ? pq()->PQstatus(conn) : CONNECTION_BAD; }
PGTransactionStatusType PQtransactionStatus(const PGconn* conn) {
  return pq() ? pq()->PQtransactionStatus(conn) : PQTRANS_UNKNOWN;
}
// The result type is a non-const char*, hence a static array instead of a literal. The caller must
// not free it.
char* PQerrorMessage(const PGconn* conn) {
  static char unavailable[] = "the PostgreSQL client library is not loaded";
  return pq() ? pq()->PQerrorMessage(conn) : unavailable;
}
int PQsocket(const PGconn* conn) { return pq() ? pq()->PQsocket(conn) : -1; }
int PQconsumeInput(PGconn* conn) { return pq() ? pq()->PQconsumeInput(conn) : 0; }
PGnotify* PQnotifies(PGconn* conn) { return pq() ? pq()->PQnotifies(conn) : nullptr; }
void PQfreemem(void* ptr) {
  if (pq()) pq()->PQfreemem(ptr);
}
// Answering "not busy" lets a loop that waits for input end; PQgetResult then returns null, which
// means no more results.
int PQisBusy(PGconn* conn) { return pq() ? pq()->PQisBusy(conn) : 0; }
PGresult* PQgetResult(PGconn* conn) { return pq() ? pq()->PQgetResult(conn) : nullptr; }
PGcancel* PQgetCancel(PGconn* conn) { return pq() ? pq()->PQgetCancel(conn) : nullptr; }
void PQfreeCancel(PGcancel* cancel) {
  if (pq()) pq()->PQfreeCancel(cancel);
}
int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize) {
  return pq() ? pq()->PQcancel(cancel, errbuf, errbufsize) : 0;
}
int PQsendQuery(PGconn* conn, const char* query) { return pq() ? pq()->PQsendQuery(conn, query) : 0; }
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                      int resultFormat) {
  return pq() ? pq()->PQsendQueryParams(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                                        resultFormat)
              : 0;
}
int PQsetSingleRowMode(PGconn* conn) { return pq() ? pq()->PQsetSingleRowMode(conn) : 0; }
ExecStatusType PQresultStatus(const PGresult* res) { return pq() ? pq()->PQresultStatus(res) : PGRES_FATAL_ERROR; }
void PQclear(PGresult* res) {
  if (pq()) pq()->PQclear(res);
}
char* PQcmdTuples(PGresult* res) {
  static char none[] = "";
  return pq() ? pq()->PQcmdTuples(res) : none;
}
// The value must be -1, not 0: for libpq, 0 means the data could not be queued yet and the caller
// should try again.
int PQputCopyEnd(PGconn* conn, const char* errormsg) { return pq() ? pq()->PQputCopyEnd(conn, errormsg) : -1; }
char* PQresultErrorField(const PGresult* res, int fieldcode) {
  return pq() ? pq()->PQresultErrorField(res, fieldcode) : nullptr;
}
char* PQresultErrorMessage(const PGresult* res) {
  static char none[] = "";
  return pq() ? pq()->PQresultErrorMessage(res) : none;
}
int PQnfields(const PGresult* res) { return pq() ? pq()->PQnfields(res) : 0; }
char* PQfname(const PGresult* res, int field) { return pq() ? pq()->PQfname(res, field) : nullptr; }
Oid PQftype(const PGresult* res, int field) { return pq() ? pq()->PQftype(res, field) : 0; }
// Reporting NULL keeps a caller that checks this first from using the null pointer PQgetvalue
// would return.
int PQgetisnull(const PGresult* res, int tup, int field) { return pq() ? pq()->PQgetisnull(res, tup, field) : 1; }
char* PQgetvalue(const PGresult* res, int tup, int field) {
  return pq() ? pq()->PQgetvalue(res, tup, field) : nullptr;
}
int PQgetlength(const PGresult* res, int tup, int field) { return pq() ? pq()->PQgetlength(res, tup, field) : 0; }
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  return pq() ? pq()->PQsetNoticeProcessor(conn, proc, arg) : nullptr;
}
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  // Cleared first so that a null return without a library does not leave the caller reading or
  // freeing an unset pointer.
  if (errmsg != nullptr) *errmsg = nullptr;
  return pq() ? pq()->PQconninfoParse(conninfo, errmsg) : nullptr;
}
void PQconninfoFree(PQconninfoOption* options) {
  if (pq()) pq()->PQconninfoFree(options);
}

}  // extern "C"
