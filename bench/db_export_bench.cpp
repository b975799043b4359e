// Exports one query's rows as JSON through the database pool and driver, the way the database
// tools read them, for comparison with each engine's own client (psql, mariadb, sqlite3).
//
//   db_export_bench DSN SQL MAX_ROWS [repeat] [--no-print]
//
// DSN is a connection string as QUENRA_DATABASES holds them (with name=...). Each repeat runs
// Query with the row limit (0: no limit), turning every row into JSON values, then writes the rows
// as one compact JSON array, then frees the rows. The last repeat's array goes to standard output
// unless --no-print; standard error gets one line: rows, the best time of Query, of writing, of
// freeing and of all three, rows per second, and the peak resident set size of the process.
// With --objects each repeat also times what the database tool does with the rows on top: turn
// them into JSON objects and write those as text (reported as "objects"). With --as-tool the
// statement is run as database_execute runs it: a plain read is cancelled once the row limit is
// reached, anything else (a function call, say) is read to its end with the rest dropped.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/dsn.h"
#include "core/context.h"
#include "core/json.h"
#include "db/pool.h"
#include "db/sql/classify.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

// One compact JSON array of the rows.
std::string rowsAsJsonArray(const quenra::db::RowSet& rows) {
  std::string out;
  rows.appendJsonArray(out);
  out += '\n';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: db_export_bench DSN SQL MAX_ROWS [repeat] [--no-print]\n");
    return 2;
  }
  const std::string sql = argv[2];
  const int64_t maxRows = std::atoll(argv[3]);
  int repeat = 1;
  bool print = true;
  bool objects = false;
  bool asTool = false;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-print") {
      print = false;
    } else if (std::string(argv[i]) == "--objects") {
      objects = true;
    } else if (std::string(argv[i]) == "--as-tool") {
      asTool = true;
    } else {
      repeat = std::max(1, std::atoi(argv[i]));
    }
  }

  auto parsed = quenra::config::parseDatabaseDSN(argv[1]);
  if (!parsed) {
    std::fprintf(stderr, "db_export_bench: bad DSN: %s\n", parsed.error().c_str());
    return 2;
  }
  quenra::config::Config cfg;
  const std::string name = parsed->name;
  cfg.databases.emplace(name, *parsed);

  quenra::db::DatabasePool pool;
  auto driver = pool.get(cfg, name);
  if (!driver) {
    std::fprintf(stderr, "db_export_bench: %s\n", driver.error().text().c_str());
    return 1;
  }
  const quenra::Context ctx = quenra::Context::background();
  quenra::db::StatementTraits traits = quenra::db::StatementTraits::plainRead();
  if (asTool) {
    auto classified = quenra::db::splitAndClassifySQL(sql, quenra::db::sqlDialectOf((*driver)->kind()));
    if (!classified || classified->size() != 1) {
      std::fprintf(stderr, "db_export_bench: %s\n", classified ? "one statement expected" : classified.error().text().c_str());
      return 2;
    }
    traits = {classified->front().cancellable, classified->front().changesSession};
  }

  double bestQuery = 1e9, bestWrite = 1e9, bestFree = 1e9, bestAll = 1e9, bestObjects = 1e9;
  size_t rowCount = 0;
  std::string text;
  for (int i = 0; i < repeat; ++i) {
    text = std::string();  // the previous repeat's text must not count in this one's memory
    auto start = Clock::now();
    auto rows = (*driver)->query(ctx, sql, {}, quenra::db::RowLimits::rows(maxRows), traits);
    double querySeconds = secondsSince(start);
    if (!rows) {
      std::fprintf(stderr, "db_export_bench: %s\n", rows.error().text().c_str());
      return 1;
    }
    auto writeStart = Clock::now();
    text = rowsAsJsonArray(*rows);
    double writeSeconds = secondsSince(writeStart);
    rowCount = rows->size();
    if (objects) {
      auto objectsStart = Clock::now();
      quenra::Json array = quenra::Json::array();
      for (auto& object : rows->objects()) array.push_back(std::move(object));
      const size_t written = quenra::dumpJson(array).size();
      bestObjects = std::min(bestObjects, secondsSince(objectsStart));
      if (written + 1 != text.size()) std::fprintf(stderr, "db_export_bench: the two texts differ in length\n");
    }
    auto freeStart = Clock::now();
    rows = {};  // a tool call frees its rows too, once the result is written
    double freeSeconds = secondsSince(freeStart);
    bestQuery = std::min(bestQuery, querySeconds);
    bestWrite = std::min(bestWrite, writeSeconds);
    bestFree = std::min(bestFree, freeSeconds);
    bestAll = std::min(bestAll, querySeconds + writeSeconds + freeSeconds);
  }
  if (print) std::fwrite(text.data(), 1, text.size(), stdout);
  pool.close();

  auto perSecond = [&](double seconds) { return seconds > 0 ? double(rowCount) / seconds : 0.0; };
  std::fprintf(stderr,
               "rows %zu, json %zu bytes; best of %d: query %.1f ms (%.0f rows/s), write %.1f ms (%.0f rows/s), "
               "free %.1f ms, all %.1f ms (%.0f rows/s); peak RSS %ld KiB",
               rowCount, text.size(), repeat, bestQuery * 1000, perSecond(bestQuery), bestWrite * 1000,
               perSecond(bestWrite), bestFree * 1000, bestAll * 1000, perSecond(bestAll), peakRssKiB());
  if (objects) std::fprintf(stderr, "; objects %.1f ms", bestObjects * 1000);
  if (asTool) std::fprintf(stderr, "; %s", traits.cancellable ? "cancelled at the limit" : "read to its end");
  std::fprintf(stderr, "\n");
  return 0;
}
