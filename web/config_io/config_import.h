// Import of a configuration (config_model.h) into a database: a plan that says what would
// be added, changed (with old and new values) and, when pruning, removed; and the
// application of that plan in one transaction.
//
// Every row is written through the configuration forms' own code: their field checks
// (config_forms.h, port_check_form.h, the parents', hooks', maintenance windows' and status
// pages' checks) with the values of the file as the form's fields, and their writes (a new
// port gets its status row as the form gives it). A refusal names the place in the file.
//
// Items are matched by their names. Without `prune`, nothing that the file does not name
// is removed; with it, every group, device, port, template, SMTP server, webhook,
// maintenance window and status page that the file does not name is deleted as its form's
// delete does. A device's parents, a template's webhooks and a status page's groups are
// fields of their item and are set as the file gives them. A webhook's secret is never
// exported: one absent from the file keeps the stored secret.
//
// Failure: platform::RunTimeError from the database layer (nothing is written then).
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_CONFIG_IO_CONFIG_IMPORT_H_
#define WEB_CONFIG_IO_CONFIG_IMPORT_H_

#include <string>
#include <vector>

#include "platform/database/database.h"
#include "web/config_io/config_model.h"
#include "web/config_io/config_yaml.h"

namespace web::config_io {

struct Change {
  char op = '+';                     // '+' added, '~' changed, '-' removed
  std::string object;                // "device Core/sw1", "port Core/sw1 22"
  std::vector<std::string> details;  // "alias: \"\" → \"Core switch\""
  bool operator==(const Change&) const = default;
};
// "+ device Core/sw1", "~ device Core/sw1: alias \"\" → \"x\"; monitored true → false".
std::string ChangeText(const Change& c);

struct ImportPlan {
  Config desired;
  bool prune = false;
  std::vector<Change> changes;
  std::vector<InputError> errors;  // not empty: the import cannot be applied
  bool ok() const { return errors.empty(); }
};
// The plan as printed: one line per change ("nothing to change" when there is none), or
// one line per error.
std::string PlanText(const ImportPlan& plan);

// The whole configuration of the database as YAML, read in one snapshot. Raises
// ConfigError (config_read.h) for a configuration that names cannot key.
// REQUIRES: no transaction open on `conn`.
std::string ExportConfigYaml(platform::Connection& conn);

// The plan of importing the YAML `text`. The changes are tried in a transaction that is
// rolled back, so every check runs as the application will run it and nothing is written.
// REQUIRES: no transaction open on `conn`.
ImportPlan PlanImport(platform::Connection& conn, const std::string& text, bool prune);
// The same for a configuration read otherwise (the bulk CSV).
ImportPlan PlanConfig(platform::Connection& conn, Config desired, bool prune);

// Applies `plan` in one transaction: everything or, on an error, nothing. Returns the
// errors, empty on success; the changes must be the plan's, else nothing is written and
// the error says that the database changed since the plan was made. Inside a transaction
// the caller opened (store::Transaction, so that an audit row lands with the change) it
// joins that one and the caller commits; on errors the caller must roll back.
// REQUIRES: plan.ok().
std::vector<InputError> ApplyPlan(platform::Connection& conn, const ImportPlan& plan);

// The most lines of a plan its audit row keeps; the rest are counted.
inline constexpr size_t kAuditedPlanLines = 200;

// Applies `plan` as ApplyPlan does and writes its audit row in the same transaction, then
// commits both: action "import" on "configuration" by `user` (a user, a token's name,
// "wcweb --import"), with the numbers of items added, changed and removed, whether it
// pruned, and the plan's lines (at most kAuditedPlanLines) as Audit_After. A plan that is
// refused writes neither. A plan without changes writes nothing and returns no errors.
// REQUIRES: plan.ok(); no transaction open on `conn`.
std::vector<InputError> ApplyPlanAudited(platform::Connection& conn, const ImportPlan& plan,
                                         const std::string& user, const platform::DateTime& now);
// The Audit_After of `plan` as ApplyPlanAudited writes it.
std::string PlanAuditRecord(const ImportPlan& plan);

}  // namespace web::config_io

#endif  // WEB_CONFIG_IO_CONFIG_IMPORT_H_
