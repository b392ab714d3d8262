#include "web/store/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/database/database_test_util.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"

namespace web::store {
namespace {

using platform::RunTimeError;
using platform::Variant;

// The store on each engine, with a fresh database each time.
class StoreTest : public platform::EngineTest {};
WC_ON_BOTH_ENGINES(StoreTest);

// Whether the lease's connection is one that was marked before: a temporary table lives as
// long as its connection.
bool Marked(Database::Lease& lease) { return HasColumn(lease.conn(), "wc_mark", "x"); }
void Mark(Database::Lease& lease) { lease.conn().Execute("CREATE TEMP TABLE wc_mark (x integer)"); }

TEST_P(StoreTest, LeasesReuseConnectionsAndDropFailedOnes) {
  Database store({db().DataSource()});
  {
    Database::Lease lease = store.Acquire();
    Mark(lease);
  }
  {
    Database::Lease lease = store.Acquire();
    EXPECT_TRUE(Marked(lease)) << "an idle connection is used again";
    EXPECT_THROW(lease.conn().Execute("SELECT * FROM tblNothing"), RunTimeError);
  }
  {
    Database::Lease lease = store.Acquire();
    EXPECT_FALSE(Marked(lease)) << "a connection whose statement failed is not given back";
    Mark(lease);
    lease.conn().BeginTrans();
  }
  Database::Lease lease = store.Acquire();
  EXPECT_FALSE(Marked(lease)) << "nor one left inside a transaction";
  EXPECT_EQ(QueryCount(lease.conn(), "SELECT count(*) FROM tblGroup"), 0);
}

TEST_P(StoreTest, ReadOnlyConnectionsRefuseEveryWrite) {
  Database store({db().DataSource(), /*read_only=*/true});
  Database::Lease lease = store.Acquire();
  EXPECT_EQ(QueryCount(lease.conn(), "SELECT count(*) FROM tblGroup"), 0);
  EXPECT_THROW(lease.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES ('x')"),
               RunTimeError);
  EXPECT_THROW(
      {
        Transaction t(lease.conn());
        lease.conn().Execute("DELETE FROM tblEventLog");
        t.Commit();
      },
      RunTimeError);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 0);
}

TEST_P(StoreTest, ATransactionWithoutCommitChangesNothing) {
  Database store({db().DataSource()});
  Database::Lease lease = store.Acquire();
  {
    Transaction t(lease.conn());
    lease.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES (?)", {Variant("a")});
  }
  int64_t id = 0;
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 0);
  {
    Transaction t(lease.conn());
    id = InsertReturningKey(lease.conn(), "INSERT INTO tblGroup (Group_Label) VALUES (?)",
                            {Variant("b")}, "Group_ID");
    t.Commit();
  }
  EXPECT_EQ(db().QueryText("SELECT Group_Label FROM tblGroup"), "b");
  EXPECT_EQ(db().QueryInt("SELECT Group_ID FROM tblGroup"), id) << "the key the insert gave";
}

TEST_P(StoreTest, AnInnerTransactionAndAPinnedLeaseJoinTheOuterTransaction) {
  Database store({db().DataSource()});
  Database::Lease outer = store.Acquire();
  {
    Transaction t(outer.conn());
    {
      Database::Pin pin(store, outer);
      Database::Lease inner = store.Acquire();
      EXPECT_EQ(&inner.conn(), &outer.conn()) << "a pinned lease is the pinning one's";
      Transaction committed(inner.conn());
      inner.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES ('inner')");
      committed.Commit();
      ReadTransaction read(inner.conn());
      EXPECT_EQ(QueryCount(inner.conn(), "SELECT count(*) FROM tblGroup"), 1);
    }
    EXPECT_TRUE(outer.conn().InTransaction()) << "the inner commit left the outer open";
    // The outer ends without Commit: the inner row goes with it.
  }
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 0);
  Database::Lease after = store.Acquire();
  EXPECT_NE(&after.conn(), nullptr);
  EXPECT_FALSE(after.conn().InTransaction()) << "without the pin, a lease of its own again";
}

// A change made of several of the forms' changes lands whole or not at all: the inner
// transactions join the outer one, which alone commits or rolls back.
TEST_P(StoreTest, ATransactionInsideAnotherJoinsIt) {
  Database store({db().DataSource()});
  Database::Lease lease = store.Acquire();
  auto insert = [&](const char* label) {
    Transaction inner(lease.conn());
    lease.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES (?)", {Variant(label)});
    inner.Commit();
  };
  {
    Transaction outer(lease.conn());
    insert("a");
    insert("b");
    EXPECT_TRUE(lease.conn().InTransaction()) << "an inner commit leaves the outer open";
  }
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 0) << "rolled back as one";
  {
    Transaction outer(lease.conn());
    insert("a");
    EXPECT_THROW(
        {
          Transaction inner(lease.conn());
          lease.conn().Execute("INSERT INTO tblNothing VALUES (1)");
          inner.Commit();
        },
        RunTimeError);
  }
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 0);
  lease.conn().Errors().Clear();
  {
    Transaction outer(lease.conn());
    insert("a");
    insert("b");
    outer.Commit();
  }
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 2);
  EXPECT_FALSE(lease.conn().InTransaction());
}

TEST_P(StoreTest, TwoFormsWritingAtOnceTakeTurns) {
  // Each checks that no group of its label exists, then adds it: taking turns, the second
  // sees the first's row and adds none.
  Database store({db().DataSource()});
  auto add_once = [&](std::atomic<bool>* begun) {
    Database::Lease lease = store.Acquire();
    Transaction t(lease.conn());
    if (begun != nullptr) *begun = true;
    const int64_t have = QueryCount(lease.conn(),
                                    "SELECT count(*) FROM tblGroup WHERE "
                                    "Group_Label = 'core'");
    if (have == 0) lease.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES ('core')");
    t.Commit();
  };
  Database::Lease first = store.Acquire();
  auto t = std::make_unique<Transaction>(first.conn());
  first.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES ('core')");
  std::atomic<bool> begun{false};
  std::thread second(add_once, &begun);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(begun) << "the second form's transaction began while the first was open";
  t->Commit();
  second.join();
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 1);
}

TEST_P(StoreTest, HasColumn) {
  Database store({db().DataSource()});
  Database::Lease lease = store.Acquire();
  EXPECT_TRUE(HasColumn(lease.conn(), "tblSMTPServers", "SMTP_Status"));
  EXPECT_FALSE(HasColumn(lease.conn(), "tblSMTPServers", "No_Such_Column"));
  EXPECT_FALSE(HasColumn(lease.conn(), "tblNoSuchTable", "SMTP_Status"));
}

TEST(StoreFileTest, AConnectionToAFileThatWasReplacedIsNotUsedAgain) {
  wctest::TempDatabase db, other;
  db.Exec("INSERT INTO tblGroup (Group_Label) VALUES ('old')");
  other.Exec("INSERT INTO tblGroup (Group_Label) VALUES ('new')");
  Database store({db.path()});
  {
    Database::Lease lease = store.Acquire();
    lease.conn().Execute("INSERT INTO tblEventLog (Event) VALUES ('in the WAL')");
  }
  // Another file takes the path (a restore from a backup, a file copied over).
  ASSERT_EQ(std::rename(other.path().c_str(), db.path().c_str()), 0);
  Database::Lease lease = store.Acquire();
  platform::Recordset rs;
  rs.Open("SELECT Group_Label FROM tblGroup", lease.conn());
  EXPECT_EQ(rs.Field("Group_Label").ToText(), "new");
  rs.Close();
  EXPECT_EQ(QueryCount(lease.conn(), "SELECT count(*) FROM tblEventLog"), 0)
      << "nothing of the old file's journal went into the new one";
}

TEST(StoreFileTest, ADatabaseThatCannotBeOpenedIsAClearError) {
  struct Case {
    std::string source;
    const char* named;  // how the description names it
  } cases[] = {
      {"/nonexistent/monitor.db", "/nonexistent/monitor.db"},
      {"postgresql://monitor:Pa55word@/monitoring?host=/nonexistent",
       "postgresql://monitor:***@/monitoring?host=/nonexistent"},
  };
  for (const Case& c : cases) {
    Database store({c.source});
    EXPECT_EQ(store.name(), c.named);
    try {
      store.Acquire();
      ADD_FAILURE() << c.source;
    } catch (const RunTimeError& e) {
      EXPECT_NE(e.description().find(c.named), std::string::npos) << e.description();
      EXPECT_EQ(e.description().find("Pa55word"), std::string::npos) << e.description();
    }
  }
}

TEST(StoreFileTest, ConnectionStrings) {
  struct Case {
    const char* source;
    bool read_only;
    const char* text;
  } cases[] = {
      {"/a/b.db", false, "Provider=SQLite;Data Source=/a/b.db;Mode=3"},
      {"/a/b.db", true, "Provider=SQLite;Data Source=/a/b.db;Mode=1"},
      {"/a;b.db", false, "Provider=SQLite;Data Source=\"/a;b.db\";Mode=3"},
      {"/a;\"b.db", false, "Provider=SQLite;Data Source='/a;\"b.db';Mode=3"},
      {"postgresql://db1/monitoring", false,
       "Provider=PostgreSQL;Data Source=postgresql://db1/monitoring;Mode=3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SharedConnectionString(c.source, c.read_only), c.text) << c.source;
  }
  try {
    SharedConnectionString("postgresql://u:se;cr\"e't@db1/m");
    ADD_FAILURE() << "a name with both quotes and a ';' cannot be given";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.description().find("se;cr"), std::string::npos) << e.description();
  }
}

}  // namespace
}  // namespace web::store
