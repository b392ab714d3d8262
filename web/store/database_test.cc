#include "web/store/database.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/test_db.h"

namespace web::store {
namespace {

using platform::RunTimeError;
using platform::Variant;

TEST(StoreTest, LeasesReuseConnectionsAndDropFailedOnes) {
  wctest::TempDatabase db;
  Database store({db.path()});
  platform::Connection* first = nullptr;
  {
    Database::Lease lease = store.Acquire();
    first = &lease.conn();
  }
  {
    Database::Lease lease = store.Acquire();
    EXPECT_EQ(&lease.conn(), first) << "an idle connection is used again";
    EXPECT_THROW(lease.conn().Execute("SELECT * FROM tblNothing"), RunTimeError);
  }
  Database::Lease lease = store.Acquire();
  EXPECT_NE(&lease.conn(), first) << "a connection whose statement failed is not given back";
}

TEST(StoreTest, AConnectionToAFileThatWasReplacedIsNotUsedAgain) {
  wctest::TempDatabase db, other;
  db.Exec("INSERT INTO tblGroup (Group_Label) VALUES ('old')");
  other.Exec("INSERT INTO tblGroup (Group_Label) VALUES ('new')");
  Database store({db.path()});
  { store.Acquire(); }
  // Another file takes the path (a restore from a backup, a file copied over).
  ASSERT_EQ(std::rename(other.path().c_str(), db.path().c_str()), 0);
  Database::Lease lease = store.Acquire();
  platform::Recordset rs;
  rs.Open("SELECT Group_Label FROM tblGroup", lease.conn());
  EXPECT_EQ(rs.Field("Group_Label").ToText(), "new");
}

TEST(StoreTest, AMissingFileIsAClearError) {
  Database store({"/nonexistent/monitor.db"});
  try {
    store.Acquire();
    FAIL();
  } catch (const RunTimeError& e) {
    EXPECT_NE(e.description().find("/nonexistent/monitor.db"), std::string::npos)
        << e.description();
  }
}

TEST(StoreTest, ReadOnlyConnectionsRefuseEveryWrite) {
  wctest::TempDatabase db;
  Database store({db.path(), /*read_only=*/true});
  Database::Lease lease = store.Acquire();
  EXPECT_EQ(QueryCount(lease.conn(), "SELECT count(*) FROM tblGroup"), 0);
  EXPECT_THROW(lease.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES ('x')"),
               RunTimeError);
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblGroup"), 0);
}

TEST(StoreTest, ATransactionWithoutCommitChangesNothing) {
  wctest::TempDatabase db;
  Database store({db.path()});
  Database::Lease lease = store.Acquire();
  {
    Transaction t(lease.conn());
    lease.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES (?)", {Variant("a")});
  }
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblGroup"), 0);
  {
    Transaction t(lease.conn());
    lease.conn().Execute("INSERT INTO tblGroup (Group_Label) VALUES (?)", {Variant("b")});
    t.Commit();
  }
  EXPECT_EQ(db.QueryText("SELECT Group_Label FROM tblGroup"), "b");
}

TEST(StoreTest, HasColumnAndConnectionStrings) {
  wctest::TempDatabase db;
  Database store({db.path()});
  Database::Lease lease = store.Acquire();
  EXPECT_TRUE(HasColumn(lease.conn(), "tblSMTPServers", "SMTP_Status"));
  EXPECT_FALSE(HasColumn(lease.conn(), "tblSMTPServers", "No_Such_Column"));
  EXPECT_FALSE(HasColumn(lease.conn(), "tblNoSuchTable", "SMTP_Status"));
  EXPECT_EQ(SharedConnectionString("/a/b.db"), "Provider=SQLite;Data Source=/a/b.db;Mode=3");
  EXPECT_EQ(SharedConnectionString("/a;b.db"), "Provider=SQLite;Data Source=\"/a;b.db\";Mode=3");
  EXPECT_EQ(SharedConnectionString("/a;\"b.db"), "Provider=SQLite;Data Source='/a;\"b.db';Mode=3");
  EXPECT_THROW(SharedConnectionString("/a;\"'b.db"), RunTimeError);
}

}  // namespace
}  // namespace web::store
