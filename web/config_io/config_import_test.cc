// Export and import of the configuration on both engines: the round trip through YAML into
// an empty database, the plan without writing, pruning, and the refusals of bad files.
#include "web/config_io/config_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/database/database_test_util.h"
#include "web/config_io/config_read.h"
#include "web/store/database.h"
#include "web/store/store_test_util.h"

namespace web::config_io {
namespace {

// Every table the export covers, with a multi-line mail body, a device out of monitoring,
// parents, an application check, a hook with a secret and a status page whose groups are
// not in label order.
constexpr char kFixture[] = R"sql(
INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Core'), (2, 'Edge');
INSERT INTO tblPortEmailTemplate VALUES
  (1, 'mon@example.com', 'ops@example.com', '<DEVICE> down', 'Failed:
<REASON>
', 'Back up'),
  (2, 'mon@example.com', 'boss@example.com', 'Weekly', '', '');
INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, MSAgent_Referr_Device,
  Device_Icon) VALUES (1, 1, 'gw1', 'Gateway', 0, 2), (2, 1, 'sw1', '', -1, 12),
  (3, 2, 'web1', NULL, 0, 4);
INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify,
  Email_Template_ID, Port_Warn_RTT, Port_Warn_Loss) VALUES (1, 1, 'ICMP', 0, -1, 1, 200, 40),
  (2, 1, 'TCP', 22, 0, NULL, NULL, NULL), (3, 3, 'TCP', 443, -1, 1, NULL, 5),
  (4, 3, 'icmp', 0, 0, NULL, NULL, NULL);
INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES (1, 1, 5), (2, 1, 0),
  (3, 3, 7), (4, 3, 1);
INSERT INTO tblPortCheck (Port_ID, Check_Kind, Check_Target, Check_Expect, Check_Cert_Days,
  Check_Last_Code) VALUES (3, 'http', 'https://web1.example.com/health', '200-299', 21, 200);
INSERT INTO tblDeviceParent VALUES (2, 1), (3, 2);
INSERT INTO tblSMTPServers VALUES (1, 'mail.example.com', 30000, 587, -1, 1),
  (2, 'backup.example.com', 10000, 25, 0, 0);
INSERT INTO tblWebhooks VALUES (1, 'chat', 'https://hooks.example.com/x', 'slack', '', 'sekrit',
  5000, -1);
INSERT INTO tblTemplateHooks VALUES (1, 1);
INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Device_ID, Maint_Start, Maint_Minutes,
  Maint_Repeat, Maint_TZ, Maint_Mode, Maint_Open) VALUES
  (1, 'patch night', 3, '2026-03-01 02:00:00', 120, 'weekly:Sun', 'Europe/Berlin', 1, -1),
  (2, 'everything', NULL, '2026-04-01 00:00:00', 30, '', '', 0, 0);
INSERT INTO tblStatusPage VALUES ('public', 'Our status', '2,1', 'Hello');
)sql";

// Runs each case against a database of its engine, reached in two ways: through the store's leased
// connection for the code under test, and through db() to seed and inspect the tables directly.
class ConfigImportTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before db() is used.
    if (IsSkipped()) return;
    store_ = std::make_unique<store::Database>(store::Database::Options{db().DataSource()});
  }

  // The lease is taken at the first use and kept for the rest of the test, so planning, applying
  // and exporting all run on one connection. Each of them needs it free of an open transaction, so
  // a plan that left its own open would disturb the next call.
  platform::Connection& conn() {
    if (!lease_) lease_.emplace(store_->Acquire());
    return lease_->conn();
  }
  std::string Export() { return ExportConfigYaml(conn()); }
  // Imports `text`, expecting no errors; returns the plan's text.
  std::string Import(const std::string& text, bool prune = false) {
    // Plans and applies in two steps as a caller does, so a test using this helper also checks
    // that the plan still fits when it is applied.
    const ImportPlan plan = PlanImport(conn(), text, prune);
    EXPECT_TRUE(plan.ok()) << PlanText(plan);
    const std::vector<InputError> errors = ApplyPlan(conn(), plan);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : ErrorText(errors.front()));
    return PlanText(plan);
  }
  // A second database of the same engine, empty.
  std::unique_ptr<wctest::TestDatabase> Empty() {
    // GetParam() is the engine under test, so the round trip stays within one engine.
    std::string why;
    return platform::MakeDatabase(GetParam(), &why);
  }

  std::unique_ptr<store::Database> store_;
  // Declared after store_ and therefore destroyed before it: the connection goes back while its
  // Database still exists.
  std::optional<store::Database::Lease> lease_;
};
// Parameterized tests run only when they are instantiated; without this line the TEST_P cases here
// would not run.
WC_ON_BOTH_ENGINES(ConfigImportTest);

// Equal bytes after export, import and a second export show that nothing the export prints is lost
// or altered on the way. What the export leaves out cannot be seen that way, so the expected items
// are searched for in the first text.
TEST_P(ConfigImportTest, AnExportImportedIntoAnEmptyDatabaseExportsTheSameBytes) {
  storetest::Seed(db(), kFixture);
  const std::string first = Export();
  EXPECT_EQ(Export(), first) << "two exports of one configuration are the same text";
  // One item for each kind of object and for the values that are easily lost. "groups: [Edge,
  // Core]" comes from the stored '2,1': the page's own order is kept, not that of the labels or
  // IDs.
  for (const char* item :
       {"label: Edge", "name: sw1", "monitored: false", "{group: Core, device: gw1}", "kind: HTTP",
        "cert_days: 21", "subject: Weekly", "security: 1", "webhooks: [chat]", "label: chat",
        "mode: skip", "groups: [Edge, Core]", "Failed:\n", "warn_rtt_ms: 200",
        "warn_loss_percent: 40", "warn_loss_percent: 5"}) {
    EXPECT_NE(first.find(item), std::string::npos) << item << "\n" << first;
  }
  EXPECT_EQ(first.find("sekrit"), std::string::npos) << "secrets are never exported";
  // Results of past checks, such as the stored last code 200, are state and not configuration.
  EXPECT_EQ(first.find("Check_Last"), std::string::npos);

  auto other = Empty();
  store::Database other_store({other->DataSource()});
  {
    // The inner block returns the lease before the tables are inspected through `other`.
    store::Database::Lease lease = other_store.Acquire();
    const ImportPlan plan = PlanImport(lease.conn(), first, false);
    ASSERT_TRUE(plan.ok()) << PlanText(plan);
    // An added item is listed by its name alone; the line ends right after the port number.
    EXPECT_NE(PlanText(plan).find("+ port Edge/web1 443\n"), std::string::npos) << PlanText(plan);
    ASSERT_TRUE(ApplyPlan(lease.conn(), plan).empty());
    EXPECT_EQ(ExportConfigYaml(lease.conn()), first);
    // Pruning with a database's own export must find nothing to remove, which shows that the
    // export names every item that pruning looks at.
    EXPECT_EQ(PlanText(PlanImport(lease.conn(), first, true)), "nothing to change\n");
  }
  // Each new port has its status row, as the form gives it.
  EXPECT_EQ(other->QueryInt("SELECT count(*) FROM tblPortStatus s JOIN tblPortMain p ON "
                            "p.Port_ID = s.Port_ID AND p.Device_ID = s.Device_ID WHERE "
                            "s.Port_Status = 'Not checked'"),
            4);
  // sw1 is the one device of the fixture with this icon, and it must have it again after the
  // import.
  EXPECT_EQ(other->QueryInt("SELECT count(*) FROM tblDevices WHERE Device_Icon = 12"), 1);

  // Imported over itself nothing changes, and the hook keeps the secret the file lacks.
  EXPECT_EQ(Import(first), "nothing to change\n");
  // The file has no secret for the webhook, and taking the missing value as empty would clear the
  // stored one.
  EXPECT_EQ(db().QueryText("SELECT Hook_Secret FROM tblWebhooks"), "sekrit");
  EXPECT_EQ(db().QueryInt("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 3"), 7)
      << "an import leaves the status of the ports it does not change";
}

// Edits an export as a user would, checks the plan's lines and the untouched database, then
// applies the plan and expects the edited text back from the next export.
TEST_P(ConfigImportTest, APlanNamesOldAndNewValuesAndADryRunWritesNothing) {
  storetest::Seed(db(), kFixture);
  std::string text = Export();
  // A text that is not found leaves the lambda before replace, which would throw for npos.
  auto edit = [&](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  edit("alias: Gateway", "alias: Main gateway");
  edit("port: 587", "port: 465");
  // The new port stands right behind port 22, where the export prints it, and gives only its type
  // and number. Both matter for the last comparison, which is byte for byte.
  edit("          - type: TCP\n            port: 22\n",
       "          - type: TCP\n            port: 22\n            notify: true\n"
       "            template: Weekly\n          - type: TCP\n            port: 8080\n");
  const std::string before = Export();
  const ImportPlan plan = PlanImport(conn(), text, false);
  ASSERT_TRUE(plan.ok()) << PlanText(plan);
  const std::string shown = PlanText(plan);
  for (const char* line :
       {"~ device Core/gw1: alias: \"Gateway\" → \"Main gateway\"\n",
        "~ SMTP server \"mail.example.com\": port: 587 → 465\n", "+ port Core/gw1 8080\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
  }
  // Several changed fields of one item share a line, parted by "; ". A port without a template
  // shows its old value as an empty text.
  EXPECT_NE(shown.find("~ port Core/gw1 22: notify: false → true; template: \"\" → \"Weekly\""),
            std::string::npos)
      << shown;
  EXPECT_EQ(Export(), before) << "planning writes nothing";
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortMain"), 4);
  // Trying out the new port 8080 also creates its status row, and the rollback has to take that
  // away too.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortStatus"), 4);

  ASSERT_TRUE(ApplyPlan(conn(), plan).empty());
  // Holds only because the edited text is still in the form that the export writes.
  EXPECT_EQ(Export(), text);
}

// Imports the same small file twice, first without pruning and then with it, so that the removals
// can come from the flag alone.
TEST_P(ConfigImportTest, OnlyPruneRemovesWhatTheFileDoesNotName) {
  storetest::Seed(db(), kFixture);
  constexpr char kSmaller[] = R"yaml(
groups:
  - label: Core
    devices:
      - name: gw1
        alias: Gateway
        refer_by_name: false
        monitored: true
        ports:
          - type: ICMP
            notify: true
            template: <DEVICE> down
templates:
  - subject: <DEVICE> down
    from: mon@example.com
    to: ops@example.com
    failure: "Failed:\n<REASON>\n"
    recovery: Back up
)yaml";
  const std::string kept = Import(kSmaller);
  // Removal lines begin with "- ", so none may appear, although the file leaves out a group, two
  // devices and three ports.
  EXPECT_EQ(kept.find("- "), std::string::npos) << kept;
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblDevices"), 3);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortMain"), 4);

  const std::string pruned = Import(kSmaller, /*prune=*/true);
  // Port 22 has a line of its own because its device gw1 stays; sw1 and Edge are named together
  // with what goes with them.
  for (const char* line :
       {"- port Core/gw1 22\n", "- device Core/sw1 with its ports\n",
        "- group \"Edge\" with its devices and ports\n", "- template \"Weekly\"\n",
        "- webhook \"chat\"\n", "- SMTP server \"backup.example.com\"\n",
        "- maintenance window \"patch night\"\n", "- status page public\n"}) {
    EXPECT_NE(pruned.find(line), std::string::npos) << line << pruned;
  }
  // What is left is gw1 with its ICMP port and that port's status row.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblDevices"), 1);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortMain"), 1);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortStatus"), 1) << "status rows go too";
  // The template that stays names no webhook in the file, so its link to "chat" has to go as well
  // as the webhook itself.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblTemplateHooks"), 0);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblMaintenance"), 0);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblSMTPServers"), 0);
}

// Parents are checked by the form's rule: no device may stand behind itself. Turning a
// chain around is a new configuration without a cycle, and is taken.
TEST_P(ConfigImportTest, ParentsAreCheckedAsTheFormChecksThem) {
  // The fixture's parents form a chain: web1 (3) stands behind sw1 (2), and sw1 behind gw1 (1).
  storetest::Seed(db(), kFixture);
  std::string text = Export();
  const std::string sw1 =
      "        refer_by_name: true\n        monitored: false\n        parents:\n"
      "          - {group: Core, device: gw1}\n";
  const size_t at = text.find(sw1);
  ASSERT_NE(at, std::string::npos);
  std::string cycle = text;
  // 24 is the length of the searched line with its line break, so the block lands right below it.
  // The first match belongs to gw1, and giving it web1 as parent closes the ring gw1, web1, sw1,
  // gw1.
  cycle.insert(text.find("        monitored: true\n") + 24,
               "        parents:\n          - {group: Edge, device: web1}\n");
  const ImportPlan refused = PlanImport(conn(), cycle, false);
  ASSERT_FALSE(refused.ok());
  // The refusal carries the name of the form's field, which shows that the form's own check made
  // it.
  EXPECT_NE(PlanText(refused).find("device Core/gw1: Parent_Device_ID"), std::string::npos)
      << PlanText(refused);

  std::string turned = text;
  // First sw1 loses its parent gw1; the next edit puts gw1 behind sw1. Checked one device at a
  // time against the stored rows, the new parent could look like a cycle, so the import has to
  // judge the configuration as a whole.
  turned.replace(at, sw1.size(), "        refer_by_name: true\n        monitored: false\n");
  turned.insert(turned.find("        monitored: true\n") + 24,
                "        parents:\n          - {group: Core, device: sw1}\n");
  const std::string edge_parents =
      "        parents:\n          - {group: Core, device: sw1}\n        ports:\n          - type: "
      "ICMP";
  // The search starts at web1 because gw1 now holds the very same lines: the parent sw1, followed
  // by an ICMP port.
  const size_t web1 = turned.find(edge_parents, turned.find("name: web1"));
  ASSERT_NE(web1, std::string::npos);
  turned.replace(web1, edge_parents.size(), "        ports:\n          - type: ICMP");
  const std::string plan = Import(turned);
  EXPECT_NE(plan.find("~ device Core/gw1: parents: [] → [Core/sw1]\n"), std::string::npos) << plan;
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblDeviceParent WHERE Device_ID = 1 AND "
                          "Parent_Device_ID = 2"),
            1);
  // Only the turned link is left: the old one of sw1 and the one of web1 are gone.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblDeviceParent"), 1);
}

// Each text is planned with pruning against a filled database, so a bad file that slipped through
// would show up as changes or removals.
TEST_P(ConfigImportTest, BadFilesAreRefusedAtTheirPlaceAndWriteNothing) {
  storetest::Seed(db(), kFixture);
  const std::string before = Export();
  struct Case {
    const char* name;
    // A std::string and not a literal, because the deep nesting case builds its brackets at run
    // time.
    std::string text;
    const char* error;  // the first error's text begins so
  } cases[] = {
      {"malformed", "groups:\n  - label: [Core\n", "line 3, column 1:"},
      {"a name twice", "groups:\n  - label: A\n  - label: B\n  - label: A\n",
       "line 4, column 5: the group \"A\" is given twice (first at line 2)"},
      {"a device twice", "groups:\n  - label: A\n    devices:\n      - name: d\n      - name: d\n",
       "line 5, column 9: the device \"d\" is given twice"},
      {"an alias", "groups:\n  - &g {label: A}\n  - *g\n", "line 2, column 5: anchors and aliases"},
      {"billion laughs",
       "a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n",
       "line 1, column 4: anchors and aliases"},
      {"a wrong type", "smtp_servers:\n  - name: m\n    port: twenty-five\n",
       "line 3, column 11: expected a whole number"},
      {"a list for a text", "groups:\n  - label: [A, B]\n", "line 2, column 12: expected a text"},
      {"an unknown key", "groups:\n  - label: A\n    colour: red\n",
       "line 3, column 5: unknown key \"colour\""},
      {"a port out of range",
       "groups:\n  - label: A\n    devices:\n      - name: d\n        ports:\n"
       "          - type: TCP\n            port: 70000\n",
       "line 7, column 19: port A/d 70000: Port_Num: Must be from 1 to 65535."},
      {"a template that is not there",
       "groups:\n  - label: A\n    devices:\n      - name: d\n        ports:\n"
       "          - {type: ICMP, notify: true, template: Nope}\n",
       "line 6, column 50: port A/d ICMP: there is no template with the subject \"Nope\""},
      {"a bad host name", "groups:\n  - label: A\n    devices:\n      - name: \"two words\"\n",
       "line 4, column 15: device A/two words: Device_Name:"},
      {"deep nesting", "groups: " + std::string(40, '[') + std::string(40, ']') + "\n",
       "line 1, column"},
      {"two documents", "groups: []\n---\ngroups: []\n", "line 2, column 1: only one document"},
      {"a parent twice",
       "groups:\n  - label: Core\n    devices:\n      - name: gw1\n"
       "        parents: [{group: Core, device: sw1}, {group: Core, device: sw1}]\n",
       "line 5, column 18: a parent is given twice"},
      {"a reference to what pruning removes",
       "groups:\n  - label: Core\n    devices:\n      - name: gw1\n"
       "        parents: [{group: Core, device: sw1}]\n",
       "line 5, column 18: the device Core/sw1 is not in the file, and pruning removes it"},
  };
  for (const Case& c : cases) {
    const ImportPlan plan = PlanImport(conn(), c.text, /*prune=*/true);
    ASSERT_FALSE(plan.ok()) << c.name;
    // rfind with position 0 matches only at the start, so the case gives the place and the
    // beginning of the reason and leaves the rest of the wording free.
    EXPECT_EQ(ErrorText(plan.errors.front()).rfind(c.error, 0), 0u)
        << c.name << ": " << ErrorText(plan.errors.front());
    // A refused plan lists no changes, not even those that were tried before the error.
    EXPECT_TRUE(plan.changes.empty()) << c.name;
  }
  EXPECT_EQ(Export(), before) << "nothing was written";
}

TEST_P(ConfigImportTest, APlanIsAppliedOnlyToTheDatabaseItWasMadeFor) {
  storetest::Seed(db(), kFixture);
  std::string text = Export();
  // 14 is the length of "alias: Gateway", so exactly this text is replaced.
  text.replace(text.find("alias: Gateway"), 14, "alias: GW");
  const ImportPlan plan = PlanImport(conn(), text, false);
  ASSERT_TRUE(plan.ok());
  // The plan says "Gateway" → "GW", but the alias is now another one. Made again at the
  // application, the change has a different old value and no longer equals the plan's.
  db().Exec("UPDATE tblDevices SET Device_Alias = 'changed meanwhile' WHERE Device_ID = 1");
  const std::vector<InputError> errors = ApplyPlan(conn(), plan);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors.front().message.find("changed since the plan was made"), std::string::npos);
  // The value written in between survives; the import does not overwrite what its plan never
  // showed.
  EXPECT_EQ(db().QueryText("SELECT Device_Alias FROM tblDevices WHERE Device_ID = 1"),
            "changed meanwhile");
}

// Three applications in a row: one refused, one that writes, one with nothing to do. Only the
// second may add an audit row.
TEST_P(ConfigImportTest, AnAppliedImportLeavesItsAuditRowAndARefusedOneLeavesNone) {
  storetest::Seed(db(), kFixture);
  std::string text = Export();
  text.replace(text.find("alias: Gateway"), 14, "alias: GW");
  const platform::DateTime now = platform::DateTime::FromParts(2026, 5, 4, 10, 30, 0);

  // Refused at its application (the database changed since the plan): neither the change
  // nor an audit row.
  const ImportPlan stale = PlanImport(conn(), text, false);
  ASSERT_TRUE(stale.ok());
  db().Exec("UPDATE tblDevices SET Device_Alias = 'changed meanwhile' WHERE Device_ID = 1");
  // The one error is the refusal of the stale plan; the count of zero below shows that no audit
  // row was written before it.
  EXPECT_EQ(ApplyPlanAudited(conn(), stale, "alice", now).size(), 1u);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblAudit"), 0);

  // Applied: the change and one row naming who imported and the plan.
  const ImportPlan plan = PlanImport(conn(), text, /*prune=*/true);
  ASSERT_TRUE(plan.ok()) << PlanText(plan);
  ASSERT_TRUE(ApplyPlanAudited(conn(), plan, "alice", now).empty());
  EXPECT_EQ(db().QueryText("SELECT Device_Alias FROM tblDevices WHERE Device_ID = 1"), "GW");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblAudit"), 1);
  EXPECT_EQ(db().QueryText("SELECT Audit_User FROM tblAudit"), "alice");
  EXPECT_EQ(db().QueryText("SELECT Audit_Action FROM tblAudit"), "import");
  EXPECT_EQ(db().QueryText("SELECT Audit_Object FROM tblAudit"), "configuration");
  // Compared as a whole, so the order of the keys counts too. `prune` is true while `removed` is
  // 0, because the exported text names every item. The old value is the one written in between, as
  // this plan was made after it.
  EXPECT_EQ(db().QueryText("SELECT Audit_After FROM tblAudit"),
            R"({"added":0,"changed":1,"removed":0,"prune":true,"plan":["~ device Core/gw1: alias: \"changed meanwhile\" → \"GW\""]})");

  // Nothing to change: nothing written.
  ASSERT_TRUE(ApplyPlanAudited(conn(), PlanImport(conn(), text, false), "bob", now).empty());
  // The row is still the one by alice: the database already equals the text, so the import by bob
  // has no changes.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblAudit"), 1);
}

// Works on a plan built by hand and needs no database, hence a plain TEST.
TEST(PlanAuditRecordTest, KeepsTheFirstLinesOfALongPlanAndCountsTheRest) {
  ImportPlan plan;
  // 205 additions and one removal make 206 lines: g0 to g199 are kept and 6 are only counted.
  for (size_t i = 0; i < kAuditedPlanLines + 5; ++i) {
    plan.changes.push_back({'+', "group g" + std::to_string(i), {}});
  }
  // Placed last, the removal falls among the lines left out, yet it must still be in the `removed`
  // count: the numbers cover the whole plan.
  plan.changes.push_back({'-', "group old", {}});
  const std::string record = PlanAuditRecord(plan);
  EXPECT_NE(record.find(R"("added":205,"changed":0,"removed":1)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("more_lines":6)"), std::string::npos) << record;
  // The closing quote ends the name, so this finds the last kept line itself; g200 is the first
  // one dropped.
  EXPECT_NE(record.find("+ group g199\""), std::string::npos) << record;
  EXPECT_EQ(record.find("+ group g200"), std::string::npos) << record;
}

// Two groups with one label would give the file two entries that an import could not tell apart,
// so the export has to raise an error instead of writing them.
TEST_P(ConfigImportTest, AConfigurationThatNamesCannotKeyIsNotExported) {
  storetest::Seed(db(), "INSERT INTO tblGroup (Group_Label) VALUES ('A'), ('A');");
  try {
    Export();
    ADD_FAILURE() << "exported";
  } catch (const ConfigError& e) {
    // Caught by hand because the message is checked too: it must name the label that exists twice.
    EXPECT_NE(std::string(e.what()).find("the group label \"A\" exists twice"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace web::config_io
