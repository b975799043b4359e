// The SQLite session store on real files: opening, the life of a session, listing, and failures.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "advisor/sqlite_session_store.h"
#include "store_fixture.h"

namespace quenra::advisor {
namespace store_tests {

using namespace std::chrono;
using testing::ManualClock;
using testing::RawDB;
using testing::TempDir;

// A whole second, 2026-07-27T06:09:00Z, so it survives storage unchanged and can be compared
// directly with what is read back.
const SessionClock::time_point kStart = SessionClock::time_point(sys_days(year(2026) / 7 / 27) + hours(6) + minutes(9));

AdvisorSession session(const std::string& id, SessionClock::time_point lastUsed = kStart) {
  return AdvisorSession{id, "task of " + id, R"([{"role":"user","content":"h\u00e9"}])", 1, "active", kStart,
                        lastUsed};
}

class StoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a function that returns void; on failure the caller gets null
  // and has to stop itself. The empty interval leaves the expiry task at its default, minutes
  // apart in real time, so it does not interfere with a short test.
  std::shared_ptr<SQLiteSessionStore> open(const std::string& path) {
    auto store = newSQLiteSessionStore(path, minutes(30), SessionStoreOptions{clock_.function(), {}, {}});
    EXPECT_TRUE(store) << store.error().text();
    return store ? *store : nullptr;
  }

  TempDir dir_;
  // One minute past kStart, so a time taken from the store's clock differs from one the test
  // passed in. Stores are locals of the test body and are gone before this clock is destroyed.
  ManualClock clock_{kStart + minutes(1)};
  Context ctx_ = Context::background();
};

TEST_F(StoreTest, OpeningMakesTheDirectoryPrivateAndTheFileOwnerOnly) {
  // The "existing" case starts at 0755 and 0644, so it shows that opening tightens modes already
  // on disk and does not just create with strict ones.
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {{"fresh", false}, {"existing", true}};
  for (const auto& c : cases) {
    std::string sub = dir_.path(std::string(c.name) + "/deeper");
    std::string file = sub + "/advisor_sessions.db";
    if (c.exists) {
      std::filesystem::create_directories(sub);
      ::chmod(sub.c_str(), 0755);
      // Leaves a file of zero bytes, which SQLite takes as a new, empty database.
      std::ofstream(file).close();
      ::chmod(file.c_str(), 0644);
    }
    auto store = open(file);
    ASSERT_TRUE(store);
    EXPECT_EQ(testing::modeOf(sub), 0700u) << c.name;
    EXPECT_EQ(testing::modeOf(file), 0600u) << c.name;
    // WAL mode is recorded in the database file itself, so a separate connection can read it back.
    EXPECT_EQ(RawDB(file).one("PRAGMA journal_mode"), "wal") << c.name;
    EXPECT_TRUE(store->shutdown());
  }
}

// SQLite keeps the text of the CREATE statement, inner whitespace included, so even a changed tab
// in the schema fails here.
TEST_F(StoreTest, CreatesTheTableWithExactlyItsStatement) {
  std::string file = dir_.path("a.db");
  ASSERT_TRUE(open(file));
  EXPECT_EQ(RawDB(file).one("SELECT sql FROM sqlite_master WHERE name='advisor_sessions'"),
            "CREATE TABLE advisor_sessions (\n\t\tid           TEXT PRIMARY KEY,\n\t\ttask         TEXT NOT NULL,\n"
            "\t\tmessages     TEXT NOT NULL DEFAULT '[]',\n\t\tturn         INTEGER NOT NULL DEFAULT 0,\n"
            "\t\tstate        TEXT NOT NULL DEFAULT 'active',\n\t\tclose_reason TEXT NOT NULL DEFAULT '',\n"
            "\t\tcreated_at   TEXT NOT NULL,\n\t\tlast_used_at TEXT NOT NULL\n\t)");
}

// A path is a file name, never a URI: "?", "#" and "%" open exactly the file they name.
TEST_F(StoreTest, AnyPathOpensExactlyThatFile) {
  // Read as URIs, these would go elsewhere: "x?mode=ro" would open x read-only, "mode=memory"
  // would leave nothing on disk, and "p%41q.db" would become pAq.db.
  for (const char* name : {"a?b#c%d e.db", "x?mode=ro", "y?mode=memory&cache=shared", "z#frag", "p%41q.db",
                           "with space.db", ":memory:", "%", "?", "#"}) {
    // Each name gets a directory of its own, so the listing below shows exactly what that open
    // created. The hash turns the name into plain digits, free of the characters under test.
    std::string sub = dir_.path(std::string("case-") + std::to_string(std::hash<std::string>{}(name)));
    std::string file = sub + "/" + name;
    {
      auto store = open(file);
      ASSERT_TRUE(store) << name;
      ASSERT_TRUE(store->create(ctx_, session("adv_1"))) << name;
      // The connection has to be closed before the listing, or SQLite's -wal and -shm files would
      // stand beside the database and the set would not match.
      ASSERT_TRUE(store->shutdown());
    }
    auto names = testing::namesIn(sub);
    EXPECT_EQ(names, std::set<std::string>{name}) << name;
    EXPECT_EQ(RawDB(file).one("SELECT id FROM advisor_sessions"), "adv_1") << name;
    // and it opens again as the same file
    auto again = open(file);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->get(ctx_, "adv_1")) << name;
  }
}

TEST_F(StoreTest, ALeadingTildeIsTheHomeDirectory) {
  // Set before the open, since the tilde is resolved from HOME; the row is then looked up through
  // the full path to show where the file really went.
  testing::ScopedEnv home("HOME", dir_.root());
  auto store = open("~/.quenra/advisor_sessions.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create(ctx_, session("adv_home")));
  EXPECT_EQ(RawDB(dir_.path(".quenra/advisor_sessions.db")).one("SELECT id FROM advisor_sessions"), "adv_home");
  EXPECT_EQ(testing::modeOf(dir_.path(".quenra")), 0700u);
}

TEST_F(StoreTest, ReopeningKeepsTheRowsAndASecondStoreSeesThem) {
  std::string file = dir_.path("keep.db");
  AdvisorSession s = session("adv_keep", kStart + seconds(42));
  {
    // Nothing calls shutdown here: both stores go out of scope at the end of the block, and the
    // reopened one must still find the row.
    auto first = open(file);
    ASSERT_TRUE(first->create(ctx_, s));
    auto second = open(file);  // two connections at once: WAL lets both work
    auto seen = second->get(ctx_, "adv_keep");
    ASSERT_TRUE(seen) << seen.error().text();
  }
  auto reopened = open(file);
  auto got = reopened->get(ctx_, "adv_keep");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, s.id);
  EXPECT_EQ(got->task, s.task);
  EXPECT_EQ(got->messages, s.messages);
  EXPECT_EQ(got->turn, 1);
  EXPECT_EQ(got->state, "active");
  EXPECT_EQ(got->createdAt, s.createdAt);
  EXPECT_EQ(got->lastUsedAt, s.lastUsedAt);
  // Checks the raw text as well: a wrong format that the store wrote and read alike would pass the
  // comparisons above.
  EXPECT_EQ(RawDB(file).one("SELECT created_at || ' ' || last_used_at FROM advisor_sessions"),
            "2026-07-27T06:09:00Z 2026-07-27T06:09:42Z");
}

TEST_F(StoreTest, TimesAreStoredInUTCWithWholeSeconds) {
  std::string file = dir_.path("utc.db");
  // Kolkata is five and a half hours ahead of UTC, so formatting in local time would store
  // 11:39:01 instead of 06:09:01.
  testing::ScopedEnv zone("TZ", "Asia/Kolkata");
  auto store = open(file);
  ASSERT_TRUE(store->create(ctx_, session("adv_utc", kStart + milliseconds(1500))));
  EXPECT_EQ(RawDB(file).one("SELECT last_used_at FROM advisor_sessions"), "2026-07-27T06:09:01Z");
  auto got = store->get(ctx_, "adv_utc");
  ASSERT_TRUE(got);
  // The half second of the 1500 milliseconds is cut when stored, so the time read back is earlier
  // than the one passed in.
  EXPECT_EQ(got->lastUsedAt, kStart + seconds(1));
}

TEST_F(StoreTest, TheLifeOfASession) {
  std::string file = dir_.path("life.db");
  auto store = open(file);
  RawDB raw(file);
  ASSERT_TRUE(store->create(ctx_, session("adv_a")));

  auto dup = store->create(ctx_, session("adv_a"));
  ASSERT_FALSE(dup);
  // The duplicate is refused by the table's primary key, and SQLite's own message is passed on
  // behind the operation's name.
  EXPECT_EQ(dup.error().text(), "advisor create: UNIQUE constraint failed: advisor_sessions.id");

  // An update writes messages, turn and the last use it is given. The task belongs to creation:
  // the changed one here is accepted without error and ignored.
  AdvisorSession next = session("adv_a", kStart + minutes(5));
  next.messages = R"([{"role":"user"},{"role":"assistant"}])";
  next.turn = 2;
  next.task = "ignored by update";
  ASSERT_TRUE(store->update(ctx_, next));
  auto got = store->get(ctx_, "adv_a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->messages, next.messages);
  EXPECT_EQ(got->turn, 2);
  EXPECT_EQ(got->task, "task of adv_a");
  EXPECT_EQ(got->lastUsedAt, kStart + minutes(5));

  clock_.advance(minutes(10));
  ASSERT_TRUE(store->touch(ctx_, "adv_a"));
  // touch takes the time from the store's clock, unlike update: the clock began at kStart plus 1
  // minute and moved 10, hence 11.
  EXPECT_EQ(store->get(ctx_, "adv_a")->lastUsedAt, kStart + minutes(11));

  ASSERT_TRUE(store->close(ctx_, "adv_a", "resolved"));
  EXPECT_EQ(raw.one("SELECT state || '|' || close_reason || '|' || turn FROM advisor_sessions"), "closed|resolved|2");

  // a closed session is read, updated, touched and closed no more
  auto closedGet = store->get(ctx_, "adv_a");
  ASSERT_FALSE(closedGet);
  EXPECT_EQ(closedGet.error().text(), "Not found: session 'adv_a' is closed");
  EXPECT_TRUE(closedGet.error().hasKind(ErrorKind::NotFound));
  // This same update succeeded above while the session was active, so the closed state alone makes
  // it fail.
  auto closedUpdate = store->update(ctx_, next);
  ASSERT_FALSE(closedUpdate);
  EXPECT_EQ(closedUpdate.error().text(), "Not found: session 'adv_a' is not active");
  auto closedTouch = store->touch(ctx_, "adv_a");
  ASSERT_FALSE(closedTouch);
  EXPECT_EQ(closedTouch.error().text(), "Not found: session 'adv_a' is not active");
  clock_.advance(minutes(1));
  // Closing again succeeds but must not write. The clock now stands at 06:21, so a last_used_at of
  // 06:20:00 and the reason "resolved" show that the first close still stands.
  EXPECT_TRUE(store->close(ctx_, "adv_a", "abandoned"));
  EXPECT_EQ(raw.one("SELECT state || '|' || close_reason || '|' || last_used_at FROM advisor_sessions"),
            "closed|resolved|2026-07-27T06:20:00Z");
}

// get and close tell a missing session from one in another state. touch and update do not: an
// unknown id gets the same "is not active" as a closed session.
TEST_F(StoreTest, UnknownIdsAreNotFound) {
  auto store = open(dir_.path("unknown.db"));
  struct Case {
    const char* op;
    std::optional<Error> err;
    const char* want;
  } cases[] = {
      {"get", store->get(ctx_, "nope").error(), "Not found: session 'nope' not found"},
      {"close", store->close(ctx_, "nope", "").error(), "Not found: session 'nope' not found"},
      {"touch", store->touch(ctx_, "nope").error(), "Not found: session 'nope' is not active"},
      {"update", store->update(ctx_, session("nope")).error(), "Not found: session 'nope' is not active"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.op;
    EXPECT_EQ(c.err->text(), c.want) << c.op;
  }
}

TEST_F(StoreTest, ClosingAnExpiredSessionSucceedsAndChangesNothing) {
  std::string file = dir_.path("expired.db");
  auto store = open(file);
  // Last used an hour before kStart, with the clock a minute after it: idle for 61 minutes against
  // the 30 allowed.
  ASSERT_TRUE(store->create(ctx_, session("adv_old", kStart - hours(1))));
  EXPECT_EQ(store->cleanExpired(ctx_, minutes(30)).expired, 1);
  EXPECT_TRUE(store->close(ctx_, "adv_old", "resolved"));
  // The reason stays empty although "resolved" was passed: the close reports success and leaves
  // the expired row alone.
  EXPECT_EQ(RawDB(file).one("SELECT state || '|' || close_reason FROM advisor_sessions"), "expired|");
  EXPECT_EQ(store->get(ctx_, "adv_old").error().text(), "Not found: session 'adv_old' is expired");
}

TEST_F(StoreTest, ListsActiveSessionsMostRecentlyUsedFirst) {
  auto store = open(dir_.path("list.db"));
  auto empty = store->list(ctx_);
  // No sessions is a success with an empty list, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Inserted as middle, newest, oldest, so insertion order cannot pass for the expected one. The
  // closed session has the latest use and would come first if closed rows were listed.
  ASSERT_TRUE(store->create(ctx_, session("adv_mid", kStart + minutes(2))));
  ASSERT_TRUE(store->create(ctx_, session("adv_new", kStart + minutes(3))));
  ASSERT_TRUE(store->create(ctx_, session("adv_old", kStart + minutes(1))));
  ASSERT_TRUE(store->create(ctx_, session("adv_closed", kStart + minutes(4))));
  ASSERT_TRUE(store->close(ctx_, "adv_closed", ""));
  auto listed = store->list(ctx_);
  ASSERT_TRUE(listed) << listed.error().text();
  // ASSERT, because the indexing below needs three entries.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "adv_new");
  EXPECT_EQ((*listed)[1].id, "adv_mid");
  EXPECT_EQ((*listed)[2].id, "adv_old");
  EXPECT_EQ((*listed)[0].task, "task of adv_new");
  EXPECT_EQ((*listed)[0].turn, 1);
  EXPECT_EQ((*listed)[0].createdAt, kStart);
  EXPECT_EQ((*listed)[0].lastUsedAt, kStart + minutes(3));
}

TEST_F(StoreTest, ABadStoredTimeIsAClearError) {
  std::string file = dir_.path("badtime.db");
  auto store = open(file);
  ASSERT_TRUE(store->create(ctx_, session("adv_t")));
  RawDB raw(file);
  // Written behind the store's back through a second connection, since the store itself formats
  // the times it writes.
  raw.exec("UPDATE advisor_sessions SET created_at='yesterday'");
  EXPECT_EQ(store->get(ctx_, "adv_t").error().text(),
            "parse created_at: parsing time \"yesterday\": not an RFC 3339 time such as 2006-01-02T15:04:05Z");
  EXPECT_EQ(store->list(ctx_).error().text(),
            "parse created_at: parsing time \"yesterday\": not an RFC 3339 time such as 2006-01-02T15:04:05Z");
  // created_at is repaired in the same statement, otherwise its error would come first and hide
  // the one in last_used_at, which has a space where the T belongs.
  raw.exec("UPDATE advisor_sessions SET created_at='2026-07-27T06:09:00Z', last_used_at='2026-07-27 06:09:00'");
  EXPECT_EQ(store->get(ctx_, "adv_t").error().text().rfind("parse last_used_at: parsing time ", 0), 0u);
  // SQLite keeps text it cannot convert even in an INTEGER column, so turn really holds 'many'.
  // The 2 in the message counts columns of the list query; in the table turn comes fourth.
  raw.exec("UPDATE advisor_sessions SET last_used_at='2026-07-27T06:09:00Z', turn='many'");
  EXPECT_EQ(store->list(ctx_).error().text(), "advisor list scan: column 2 holds no integer");
}

TEST_F(StoreTest, DatabaseFailuresNameTheOperation) {
  std::string file = dir_.path("dropped.db");
  auto store = open(file);
  ASSERT_TRUE(store->create(ctx_, session("adv_d")));
  // Another connection drops the table while the store stays open, so its next statements fail
  // inside SQLite. Each message must start with its own operation, which is how a log reader tells
  // them apart.
  RawDB(file).exec("DROP TABLE advisor_sessions");
  const std::string missing = ": no such table: advisor_sessions";
  EXPECT_EQ(store->create(ctx_, session("adv_e")).error().text(), "advisor create" + missing);
  EXPECT_EQ(store->get(ctx_, "adv_d").error().text(), "advisor get" + missing);
  EXPECT_EQ(store->update(ctx_, session("adv_d")).error().text(), "advisor update" + missing);
  EXPECT_EQ(store->touch(ctx_, "adv_d").error().text(), "advisor touch" + missing);
  EXPECT_EQ(store->close(ctx_, "adv_d", "").error().text(), "advisor close" + missing);
  EXPECT_EQ(store->list(ctx_).error().text(), "advisor list" + missing);
  // Cleaning returns a count together with an optional error, so both are checked: a failed query
  // reports zero expired and the reason.
  auto outcome = store->cleanExpired(ctx_, minutes(30));
  EXPECT_EQ(outcome.expired, 0);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->text(), "advisor clean expired query" + missing);
}

TEST_F(StoreTest, ACancelledCallTouchesNothing) {
  std::string file = dir_.path("cancel.db");
  auto store = open(file);
  Context cancelled = Context::background().withCancel();
  // Cancelled before the call, so the result does not depend on timing. The error must also match
  // the sentinel, letting callers recognise a cancellation without comparing text.
  cancelled.cancel();
  auto created = store->create(cancelled, session("adv_c"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "advisor create: context canceled");
  EXPECT_TRUE(created.error().is(Sentinel::Canceled));
  EXPECT_EQ(RawDB(file).one("SELECT count(*) FROM advisor_sessions"), "0");
}

TEST_F(StoreTest, ShutdownOnlyOnceAndTheStoreIsClosedAfterwards) {
  std::string file = dir_.path("shut.db");
  auto store = open(file);
  ASSERT_TRUE(store->create(ctx_, session("adv_s")));
  EXPECT_TRUE(store->shutdown());
  // A repeated shutdown reports success again, so an owner need not track whether it has already
  // happened.
  EXPECT_TRUE(store->shutdown());
  EXPECT_EQ(store->get(ctx_, "adv_s").error().text(), "advisor get: the session store is shut down");
  EXPECT_EQ(store->list(ctx_).error().text(), "advisor list: the session store is shut down");
  // the closed connection checkpointed its log into the file: nothing is left beside it
  EXPECT_EQ(testing::namesIn(dir_.root()), std::set<std::string>{"shut.db"});
  EXPECT_EQ(RawDB(file).one("SELECT id FROM advisor_sessions"), "adv_s");
}

// A file that is not a database stays as it was: the open fails and writes nothing.
TEST_F(StoreTest, ACorruptFileIsAClearErrorAndStaysUntouched) {
  std::string file = dir_.path("corrupt.db");
  std::string garbage;
  // 512 times 30 characters make 15360 bytes, far more than SQLite's 100-byte header. The content
  // matters: an empty file would be accepted as a new database.
  for (int i = 0; i < 512; ++i) garbage += "this is not a SQLite database ";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // store opens the file.
  std::ofstream(file, std::ios::binary) << garbage;
  auto store = newSQLiteSessionStore(file, minutes(30));
  ASSERT_FALSE(store);
  // SQLite does not read the header when it opens a file, so the bad content shows up at the first
  // statement that needs it, the switch to WAL.
  EXPECT_EQ(store.error().text(), "set WAL mode: file is not a database");
  EXPECT_EQ(testing::readAll(file), garbage);
}

TEST_F(StoreTest, PathsThatCannotBeADatabase) {
  std::string blocker = dir_.path("plain-file");
  std::ofstream(blocker) << "x";
  std::filesystem::create_directories(dir_.path("a-directory.db"));
  // The NUL case passes its length, 11, because a string built from the bare literal would end at
  // the NUL and look like /tmp/a. For the path below a plain file, the message names that file,
  // the component where creation stopped. In the last case the parent directory is fine and just
  // the open fails.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "open advisor db: the path is empty"},
      {std::string("/tmp/a\0b.db", 11), "open advisor db: the path contains a NUL byte"},
      {blocker + "/sub/advisor.db", "create advisor db dir: mkdir " + blocker + ": not a directory"},
      {dir_.path("a-directory.db"), "open advisor db: unable to open database file"},
  };
  for (const auto& c : cases) {
    // Calls the factory directly, since the fixture's open() would count the expected failure as a
    // test failure.
    auto store = newSQLiteSessionStore(c.path, minutes(30));
    ASSERT_FALSE(store) << c.path;
    EXPECT_EQ(store.error().text(), c.want);
  }
}

// Directories the user may not change: the store refuses them instead of leaving them open to others.
TEST_F(StoreTest, AnUnwritableDirectoryIsAClearError) {
  ::chmod(dir_.root().c_str(), 0755);  // let "nobody" reach the directories below
  std::string foreign = dir_.path("foreign");
  std::filesystem::create_directories(foreign);
  ::chmod(foreign.c_str(), 0755);
  // The two refusals differ. An existing directory needs its mode changed, which its owner or root
  // may do, hence "not permitted"; a new subdirectory needs write access to its parent, hence
  // "denied".
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {foreign + "/advisor.db", "chmod advisor db dir: chmod " + foreign + ": operation not permitted"},
      {foreign + "/sub/advisor.db", "create advisor db dir: mkdir " + foreign + "/sub: permission denied"},
  };
  for (const auto& c : cases) {
    auto seen = testing::runUnprivileged([&] {
      auto store = newSQLiteSessionStore(c.path, minutes(30));
      return store ? std::string("opened") : store.error().text();
    });
    if (!seen) GTEST_SKIP() << "cannot run as an unprivileged user here";
    // Without root the directory belongs to the test user, so the chmod works and the open
    // succeeds. Run as root, "opened" falls through to the comparison and fails the test.
    if (::geteuid() != 0 && *seen == "opened") GTEST_SKIP() << "the test user owns the directory";
    EXPECT_EQ(*seen, c.want);
  }
  // Being refused must also leave no trace: neither a database nor the "sub" directory may appear.
  EXPECT_EQ(testing::namesIn(foreign), std::set<std::string>{});
}

}  // namespace store_tests
}  // namespace quenra::advisor
