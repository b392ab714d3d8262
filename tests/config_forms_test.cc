// Every field of every configuration form, saved and read back: each form is posted as the
// page's own form would post it, first to add a row and then to edit it with other values
// in every field, on an SQLite file and on a PostgreSQL database. After each save the row
// holds exactly what was typed, and the form shown again for the row holds it too.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"

namespace {

using web::sitetest::Location;
using web::sitetest::SiteClient;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Unescaped(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                                  {"&quot;", "\""}, {"&apos;", "'"},
                                                                  {"&#39;", "'"},   {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities) {
    for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1)) {
      s.replace(at, std::string(entity).size(), text);
    }
  }
  return s;
}

// What the first control named `name` on `page` would send: a text input's value, a
// textarea's text, a select's selected option, a checkbox's value when it is checked ("" when
// not). nullopt when the page has no such control.
std::optional<std::string> Shown(const std::string& page, const std::string& name) {
  std::smatch m;
  const std::string n = "name=\"" + name + "\"";
  const size_t at = page.find(n);
  if (at == std::string::npos) return std::nullopt;
  const size_t open = page.rfind('<', at);
  const std::string tag = page.substr(open, page.find('>', at) - open + 1);
  if (tag.rfind("<textarea", 0) == 0) {
    const size_t from = page.find('>', at) + 1;
    return Unescaped(page.substr(from, page.find("</textarea>", from) - from));
  }
  if (tag.rfind("<select", 0) == 0) {
    const std::string options = page.substr(open, page.find("</select>", at) - open);
    if (std::regex_search(options, m, std::regex(R"re(<option value="([^"]*)" selected>)re"))) {
      return Unescaped(m[1]);
    }
    return "";
  }
  const bool checkbox = tag.find("type=\"checkbox\"") != std::string::npos;
  if (!std::regex_search(tag, m, std::regex(R"re(value="([^"]*)")re"))) return "";
  if (checkbox && tag.find(" checked") == std::string::npos) return "";
  return Unescaped(m[1]);
}

const std::set<std::string> kCheckboxes = {"MSAgent_Referr_Device", "Port_Email_Notify",
                                           "SMTP_Status"};

struct FieldCase {
  const char* field;   // the form's field
  const char* column;  // the column it is saved in
  // Typed in the form (for a checkbox "-1" checked, "" not sent), stored in the column,
  // shown by the form again; for the add and then for the edit.
  std::string typed[2], stored[2], shown[2];
};

struct FormCase {
  const char* name;
  const char* add;   // the form that adds a row
  const char* edit;  // the form that edits it: this, then the new row's id
  const char* table;
  const char* key;
  Fields fixed;  // fields the add form needs beside those of the row
  std::vector<FieldCase> fields;
};

class ConfigFormsTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db().Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Servers'), (2, 'Routers');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'host1');"
        "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address, "
        "Email_Subject, Email_Failure, Email_Recovery) VALUES "
        "(1, 'a@example.com', 'b@example.com', 's1', 'f1', 'r1'), "
        "(2, 'c@example.com', 'd@example.com', 's2', 'f2', 'r2');");
    if (pg()) {
      // The keys given above are beyond what the identity columns would hand out next.
      for (const auto& [table, key] : {std::pair{"tblgroup", "group_id"},
                                       {"tbldevices", "device_id"},
                                       {"tblportemailtemplate", "email_template_id"}}) {
        db().Exec(std::string("SELECT setval(pg_get_serial_sequence('") + table + "', '" + key +
                  "'), 10)");
      }
    }
    web::site::SiteOptions o;
    o.db_path = db().DataSource();
    site_ = std::make_unique<web::site::Site>(o, clock_);
    browser_ = std::make_unique<SiteClient>(*site_);
  }

  // Posts the form (`round` 0: the add, 1: the edit of `id`) and returns the row's id.
  std::string Save(const FormCase& f, int round, const std::string& id) {
    Fields fields = round == 0 ? f.fixed : Fields{};
    for (const FieldCase& c : f.fields) {
      // An unchecked checkbox is not sent at all, as a browser leaves it out.
      if (kCheckboxes.count(c.field) != 0 && c.typed[round].empty()) continue;
      fields.emplace_back(c.field, c.typed[round]);
    }
    const std::string target = round == 0 ? std::string(f.add) : f.edit + id;
    const web::http::Response r = browser_->Post(target, fields);
    EXPECT_EQ(r.status, 303) << f.name << " " << target << ": " << r.body.substr(0, 3000);
    if (round == 1) return id;
    return db().QueryText(std::string("SELECT max(") + f.key + ") FROM " + f.table);
  }

  platform::ManualClock clock_;
  std::unique_ptr<web::site::Site> site_;
  std::unique_ptr<SiteClient> browser_;
};

WC_ON_BOTH_ENGINES(ConfigFormsTest);

TEST_P(ConfigFormsTest, EveryFieldOfEveryFormIsSavedAndShownAgain) {
  const std::string body1 = "<DEVICE> in <GROUP> failed: <REASON>\r\nSee the runbook & call.";
  const std::string body2 = "<DEVICE> in <GROUP> is back \"up\"\r\nNo action needed.";
  const std::vector<FormCase> forms = {
      {"group",
       "/config/group",
       "/config/group/",
       "tblGroup",
       "Group_ID",
       {},
       {{"Group_Label",
         "Group_Label",
         {"Core & <edge>", "Edge 'west'"},
         {"Core & <edge>", "Edge 'west'"},
         {"Core & <edge>", "Edge 'west'"}}}},
      {"device",
       "/config/device",
       "/config/device/",
       "tblDevices",
       "Device_ID",
       {{"Port_Num", ""}},
       {{"Group_ID", "Group_ID", {"1", "2"}, {"1", "2"}, {"1", "2"}},
        {"Device_Name",
         "Device_Name",
         {"10.0.0.7", "router-2.example.net"},
         {"10.0.0.7", "router-2.example.net"},
         {"10.0.0.7", "router-2.example.net"}},
        {"Device_Alias",
         "Device_Alias",
         {"db <primary>", "edge & core"},
         {"db <primary>", "edge & core"},
         {"db <primary>", "edge & core"}},
        {"MSAgent_Referr_Device", "MSAgent_Referr_Device", {"-1", ""}, {"-1", "0"}, {"-1", ""}}}},
      {"port",
       "/config/device/1/port",
       "/config/port/",
       "tblPortMain",
       "Port_ID",
       {},
       {{"Port_Type", "Port_Type", {"TCP", "ICMP"}, {"TCP", "ICMP"}, {"TCP", "ICMP"}},
        {"Port_Num", "Port_Num", {"8443", ""}, {"8443", "0"}, {"8443", ""}},
        {"Port_Email_Notify", "Port_Email_Notify", {"-1", ""}, {"-1", "0"}, {"-1", ""}},
        {"Email_Template_ID", "Email_Template_ID", {"2", "1"}, {"2", "1"}, {"2", "1"}}}},
      {"template",
       "/config/template",
       "/config/template/",
       "tblPortEmailTemplate",
       "Email_Template_ID",
       {},
       {{"Email_From",
         "Email_From",
         {"monitor@example.com", "noc@example.org"},
         {"monitor@example.com", "noc@example.org"},
         {"monitor@example.com", "noc@example.org"}},
        {"Email_Address",
         "Email_Address",
         {"ops@example.com", "a@example.org, b@example.org"},
         {"ops@example.com", "a@example.org, b@example.org"},
         {"ops@example.com", "a@example.org, b@example.org"}},
        {"Email_Subject",
         "Email_Subject",
         {"<GROUP>: <DEVICE> <PORT> & more", "[wc] <DEVICE>"},
         {"<GROUP>: <DEVICE> <PORT> & more", "[wc] <DEVICE>"},
         {"<GROUP>: <DEVICE> <PORT> & more", "[wc] <DEVICE>"}},
        {"Email_Failure", "Email_Failure", {body1, body2}, {body1, body2}, {body1, body2}},
        {"Email_Recovery", "Email_Recovery", {body2, body1}, {body2, body1}, {body2, body1}}}},
      {"SMTP server",
       "/config/smtp",
       "/config/smtp/",
       "tblSMTPServers",
       "SMTP_ID",
       {},
       {{"SMTPServer_Name",
         "SMTPServer_Name",
         {"mail.example.com", "relay2.example.org"},
         {"mail.example.com", "relay2.example.org"},
         {"mail.example.com", "relay2.example.org"}},
        {"SMTPServer_Timeout",
         "SMTPServer_Timeout",
         {"45000", "12000"},
         {"45000", "12000"},
         {"45000", "12000"}},
        {"SMTPServer_Port", "SMTPServer_Port", {"587", "465"}, {"587", "465"}, {"587", "465"}},
        {"SMTP_Status", "SMTP_Status", {"-1", ""}, {"-1", "0"}, {"-1", ""}},
        {"SMTPServer_Security", "SMTPServer_Security", {"1", "2"}, {"1", "2"}, {"1", "2"}}}},
  };
  for (const FormCase& f : forms) {
    std::string id;
    for (int round : {0, 1}) {
      SCOPED_TRACE(std::string(f.name) + (round == 0 ? ", added" : ", edited"));
      id = Save(f, round, id);
      ASSERT_FALSE(id.empty());
      const web::http::Response page = browser_->Get(f.edit + id);
      ASSERT_EQ(page.status, 200);
      for (const FieldCase& c : f.fields) {
        EXPECT_EQ(db().QueryText(std::string("SELECT ") + c.column + " FROM " + f.table +
                                 " WHERE " + f.key + " = " + id),
                  c.stored[round])
            << c.field;
        EXPECT_EQ(Shown(page.body, c.field).value_or("<no such field>"), c.shown[round]) << c.field;
      }
    }
  }
  // A checkbox left unchecked on the add is saved as such, and checked on the edit.
  const FormCase server = forms.back();
  FormCase flipped = server;
  for (FieldCase& c : flipped.fields) {
    if (std::string(c.field) != "SMTP_Status") continue;
    std::swap(c.typed[0], c.typed[1]);
    std::swap(c.stored[0], c.stored[1]);
  }
  const std::string id = Save(flipped, 0, "");
  EXPECT_EQ(db().QueryText("SELECT SMTP_Status FROM tblSMTPServers WHERE SMTP_ID = " + id), "0");
  Save(flipped, 1, id);
  EXPECT_EQ(db().QueryText("SELECT SMTP_Status FROM tblSMTPServers WHERE SMTP_ID = " + id), "-1");
}

}  // namespace
