#include "platform/database/connection_string.h"

#include <gtest/gtest.h>

namespace platform::database_internal {
namespace {

TEST(ConnectionStringTest, TheDataSourceChoosesTheEngine) {
  struct Case {
    const char* text;
    const char* source;
    bool exclusive;
    bool postgres;
    bool read_only = false;
  } cases[] = {
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/var/lib/wchost/monitor.db;Mode=12",
       "/var/lib/wchost/monitor.db", true, false},
      {"Data Source=postgresql://monitor@db1/monitoring;Mode=3",
       "postgresql://monitor@db1/monitoring", false, true},
      {"Data Source=\"POSTGRES://db1/monitoring?sslmode=require\"",
       "POSTGRES://db1/monitoring?sslmode=require", false, true},
      {"Data Source=postgresql.db;Mode=3", "postgresql.db", false, false},
      {"Data Source=./postgresql:/x.db", "./postgresql:/x.db", false, false},
      // Read without write, alone or with share flags; write alone is no read-only mode.
      {"Data Source=/m.db;Mode=1", "/m.db", false, false, true},
      {"Data Source=/m.db;Mode=17", "/m.db", false, false, true},
      {"Data Source=postgresql://db1/m;Mode=1", "postgresql://db1/m", false, true, true},
      {"Data Source=/m.db;Mode=2", "/m.db", false, false, false},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    ASSERT_FALSE(ParseConnectionString(c.text, &s).has_value()) << c.text;
    EXPECT_EQ(s.source, c.source) << c.text;
    EXPECT_EQ(s.exclusive, c.exclusive) << c.text;
    EXPECT_EQ(IsPostgresUri(s.source), c.postgres) << c.text;
    EXPECT_EQ(s.read_only, c.read_only) << c.text;
  }
}

TEST(ConnectionStringTest, PasswordsAreMaskedAndFoundForWiping) {
  struct Case {
    const char* uri;
    const char* masked;
    std::vector<std::string> passwords;
  } cases[] = {
      {"postgresql://monitor:s3cret@db1:5433/monitoring",
       "postgresql://monitor:***@db1:5433/monitoring",
       {"s3cret"}},
      {"postgresql://monitor:p%40ss%2Fword@db1/monitoring?sslmode=require",
       "postgresql://monitor:***@db1/monitoring?sslmode=require",
       {"p%40ss%2Fword", "p@ss/word"}},
      {"postgresql://monitor@db1/monitoring?sslmode=require&password=hunter2&application_name=x",
       "postgresql://monitor@db1/monitoring?sslmode=require&password=***&application_name=x",
       {"hunter2"}},
      {"postgres://u:one@h/d?PassWord=two", "postgres://u:***@h/d?PassWord=***", {"one", "two"}},
      {"postgresql://monitor@db1/monitoring", "postgresql://monitor@db1/monitoring", {}},
      {"postgresql://db1:5432/monitoring", "postgresql://db1:5432/monitoring", {}},
      {"postgresql:///monitoring?host=/run/postgresql",
       "postgresql:///monitoring?host=/run/postgresql",
       {}},
      {"postgresql://monitor:@db1/m", "postgresql://monitor:***@db1/m", {}},
      // A '/' left unencoded in the password: libpq reads "Sekret-42" as the port.
      {"postgresql://wcsecret:Sekret-42/Pass@/wct?host=/tmp/x",
       "postgresql://wcsecret:***@/wct?host=/tmp/x",
       {"Sekret-42/Pass", "\"Sekret-42\""}},
      {"postgresql://db1:5432/mon@itoring",
       "postgresql://db1:***@itoring",
       {"5432/mon", "\"5432\""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskPassword(c.uri), c.masked) << c.uri;
    EXPECT_EQ(PasswordsOf(c.uri), c.passwords) << c.uri;
  }
  EXPECT_EQ(Wipe("unexpected spaces found in \"postgresql://u:my pw@h/d\"", {"my pw"}),
            "unexpected spaces found in \"postgresql://u:***@h/d\"");
  EXPECT_EQ(Wipe("aXbXc", {"X", ""}), "a***b***c");
}

}  // namespace
}  // namespace platform::database_internal
