/*
 * Builds the OpenAPI description of the configuration API as one JSON value. Small helpers make
 * the recurring pieces: references, answers, refusals and operations. OpenApi() first generates
 * schemas and paths for each entry of Resources(), then adds by hand the device parents, the port
 * check, export, import and the document itself. Schemas, paths and tags gather in three local
 * values that are copied into the document at the end, so an addition has to come before that
 * point.
 */
#include "web/api/openapi.h"

#include "web/api/config_api.h"
#include "web/api/config_resources.h"

namespace web::api {
namespace {

// Ref("Group") gives {"$ref": "#/components/schemas/Group"}. Nothing here checks the name, so a
// schema registered under another spelling leaves a dangling reference in the document.
Json Ref(const std::string& schema) { return Json{{"$ref", "#/components/schemas/" + schema}}; }

// Shared by answers and request bodies, which both list their content by media type.
Json JsonContent(const Json& schema) {
  return Json{{"application/json", Json{{"schema", schema}}}};
}

// Without a schema the answer has no content entry at all, which is how the 204 answers say that
// they carry no body.
Json Answer(const std::string& description, const std::optional<Json>& schema = std::nullopt) {
  Json a = Json{{"description", description}};
  if (schema) a["content"] = JsonContent(*schema);
  return a;
}

// A nullable text becomes {"type": ["string", "null"]}, a plain one {"type": "string"}. The list
// form belongs to OpenAPI 3.1, so the version set at the end of OpenApi() must not go below that.
Json TypeOf(FieldKind kind, bool nullable) {
  const char* t = kind == FieldKind::kText      ? "string"
                  : kind == FieldKind::kInteger ? "integer"
                                                : "boolean";
  if (!nullable) return Json{{"type", t}};
  return Json{{"type", Json::array({t, "null"})}};
}

// The row as the API answers it: every column, the key first. Texts and numbers may be
// Null in a row made by another tool; a Boolean reads as false then.
Json RowSchema(const Resource& r) {
  // Has to agree with ReadRows: the same columns are left out, and the same kinds may be null.
  Json props = Json::object();
  Json required = Json::array({r.key});
  props[r.key] = Json{{"type", "integer"}, {"description", "The key, given by the database."}};
  for (const Column& c : r.columns) {
    // additionalProperties is false below, so this schema also promises that a secret never
    // appears in an answer.
    if (c.secret()) continue;
    Json p = TypeOf(c.kind, c.kind != FieldKind::kBoolean);
    if (!c.writable) p["readOnly"] = true;
    if (!c.writable) p["description"] = "Written by the monitor.";
    // Replaces the description set just before when a column is both read-only and optional in the
    // database.
    if (c.may_be_absent) p["description"] = "Only where the database has the column.";
    props[c.name] = p;
    // A column that may be missing cannot be promised to readers. A port's required list therefore
    // has Port_Num but neither Port_Warn_RTT nor Port_Warn_Loss.
    if (!c.may_be_absent) required.push_back(c.name);
  }
  return Json{{"type", "object"},
              {"properties", props},
              {"required", required},
              {"additionalProperties", false}};
}

// What a POST or PUT sends (with its required columns) and a PATCH (any of them). The key
// and the monitor's columns may come back as they were read; other values are refused.
Json InputSchema(const Resource& r, bool all_optional) {
  // Mirrors what FieldsOfBody accepts. The key and the monitor's columns are listed although they
  // cannot be changed, because additionalProperties is false and a row sent back as it was read
  // would otherwise break the schema.
  Json props = Json::object();
  Json required = Json::array();
  props[r.key] = Json{{"type", "integer"}, {"description", "On PUT and PATCH: the id in the path."}};
  for (const Column& c : r.columns) {
    Json p = TypeOf(c.kind, c.kind != FieldKind::kBoolean);
    if (!c.writable) p["description"] = "Written by the monitor: only as it was read.";
    // Null is a permitted value here with a meaning of its own, so the description has to tell it
    // apart from an empty text.
    if (c.secret()) {
      p["writeOnly"] = true;
      p["description"] = "Never shown. Left out or empty on a change: kept; null: removed.";
    }
    props[c.name] = p;
    // For a group the input requires Group_Label, while the patch schema requires nothing, since a
    // PATCH takes what it lacks from the stored row.
    if (c.required && !all_optional) required.push_back(c.name);
  }
  Json s = Json{{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
  // Left out when empty, as it always is for a PATCH.
  if (!required.empty()) s["required"] = required;
  return s;
}

// The error answers that operations share, chosen by two questions: does the call send a body, and
// does it name a row. A list gets 401, 403 and 429; a get or delete of one row adds 404; an add
// has 400, 413 and 422 instead; a PUT or PATCH has all seven.
Json Refusals(bool body, bool item) {
  Json out = Json::object();
  if (body) {
    out["400"] = Answer("The body is no JSON object (the reason names where it fails).",
                        Ref("Error"));
  }
  out["401"] = Answer("No valid token or login.", Ref("Error"));
  out["403"] = Answer("The token's or user's role may not do this.", Ref("Error"));
  out["429"] = Answer("Too many wrong tokens or passwords from this address: try again later.",
                      Ref("Error"));
  if (item) out["404"] = Answer("There is no row with this id.", Ref("Error"));
  if (body) {
    out["413"] = Answer("The body is larger than 1 MB.", Ref("Error"));
    out["422"] = Answer("Refused values, by column.", Ref("FieldErrors"));
  }
  return out;
}

// The operation id must be unique in the whole document, so callers put the resource's path into
// it, as in "list-groups". The tag has to match the name of an entry in tags for the operation to
// be grouped under its description.
Json Operation(const std::string& id, const std::string& summary, const std::string& tag,
               Json responses) {
  return Json{{"operationId", id}, {"summary", summary}, {"tags", Json::array({tag})},
              {"responses", std::move(responses)}};
}

// On a key that both have, b wins. The first argument is a copy, so the caller's value stays as it
// was. It serves to join an operation's own answers with the shared refusals.
Json Merge(Json a, const Json& b) {
  for (const auto& [k, v] : b.items()) a[k] = v;
  return a;
}

}  // namespace

Json OpenApi() {
  Json schemas = Json::object();
  // Only the error text is certain to be there; offset belongs to a body that does not parse as
  // JSON.
  schemas["Error"] = Json{{"type", "object"},
                          {"properties",
                           Json{{"error", Json{{"type", "string"}}},
                                {"offset", Json{{"type", "integer"},
                                                {"description",
                                                 "Where malformed JSON fails, in bytes."}}}}},
                          {"required", Json::array({"error"})}};
  // The shape of the errors FieldsOfBody gathers, keyed by column: {"errors": {"Port_Num": "Must
  // be a whole number (or null)."}}.
  schemas["FieldErrors"] =
      Json{{"type", "object"},
           {"properties",
            Json{{"errors", Json{{"type", "object"},
                                 {"additionalProperties", Json{{"type", "string"}}}}}}},
           {"required", Json::array({"errors"})},
           {"additionalProperties", false}};
  Json paths = Json::object();
  Json tags = Json::array();
  // A new entry in Resources() gets its three schemas, its tag and its two paths from this loop
  // without a change here.
  for (const Resource& r : Resources()) {
    const std::string name = r.name;
    schemas[name] = RowSchema(r);
    // One column list makes both input schemas; they differ only in whether the required columns
    // are listed.
    schemas[name + "Input"] = InputSchema(r, false);
    schemas[name + "Patch"] = InputSchema(r, true);
    // The tag's name is the resource's path, the same value handed to each Operation below.
    tags.push_back(Json{{"name", r.path}, {"description", std::string("The rows of ") + r.table + "."}});
    const std::string collection = std::string(kApiRoot) + "/" + r.path;
    // POST and PUT share this body, since both send a complete row.
    const Json body = Json{{"required", true}, {"content", JsonContent(Ref(name + "Input"))}};
    const Json patch_body = Json{{"required", true}, {"content", JsonContent(Ref(name + "Patch"))}};
    Json list = Operation(std::string("list-") + r.path, "Every " + std::string(r.singular) + ", by id", r.path,
                          Merge(Json{{"200", Answer("The rows.", Json{{"type", "array"},
                                                                      {"items", Ref(name)}})}},
                                Refusals(false, false)));
    // The inner Merge adds the Location header to the 201 answer itself; the outer one puts that
    // answer beside the refusals.
    Json add = Operation(
        std::string("add-") + r.path, "Add a " + std::string(r.singular), r.path,
        Merge(Json{{"201", Merge(Answer("Added: the row as stored.", Ref(name)),
                                 Json{{"headers",
                                       Json{{"Location",
                                             Json{{"description", "The new row's path."},
                                                  {"schema", Json{{"type", "string"}}}}}}}})}},
              Refusals(true, false)));
    add["requestBody"] = body;
    paths[collection] = Json{{"get", list}, {"post", add}};

    Json item = Json::object();
    // Declared on the path, so it holds for the get, put, patch and delete below. Its name has to
    // match the {id} in the path text.
    item["parameters"] = Json::array({Json{{"name", "id"},
                                          {"in", "path"},
                                          {"required", true},
                                          {"schema", Json{{"type", "integer"}, {"minimum", 1}}}}});
    item["get"] = Operation(std::string("get-") + r.path, "One " + std::string(r.singular), r.path,
                            Merge(Json{{"200", Answer("The row.", Ref(name))}},
                                  Refusals(false, true)));
    // The summary warns about Booleans because one left out is not refused: FieldsOfBody then
    // sends no field for it, which the form reads as unticked.
    Json put = Operation(std::string("replace-") + r.path, "Replace a " + std::string(r.singular) +
                                                  "'s columns (a Boolean left out is false)",
                         r.path,
                         Merge(Json{{"200", Answer("Saved: the row as stored.", Ref(name))}},
                               Refusals(true, true)));
    put["requestBody"] = body;
    item["put"] = put;
    // The same answers as a PUT; what differs is the body's schema, in which no column is
    // required.
    Json change = Operation(std::string("change-") + r.path, "Change some of a " + std::string(r.singular) + "'s columns",
                            r.path,
                            Merge(Json{{"200", Answer("Saved: the row as stored.", Ref(name))}},
                                  Refusals(true, true)));
    change["requestBody"] = patch_body;
    item["patch"] = change;
    // The answers are kept in a variable so that 409 can still be added before the operation is
    // made.
    Json gone = Merge(Json{{"204", Answer("Deleted, with what the form's delete takes with it.")}},
                      Refusals(false, true));
    // in_use is empty for resources whose rows can go at any time, and those get no 409 in their
    // description.
    if (r.in_use) gone["409"] = Answer("Still in use: nothing was deleted.", Ref("Error"));
    item["delete"] = Operation(std::string("delete-") + r.path, "Delete a " + std::string(r.singular), r.path, gone);
    paths[collection + "/{id}"] = item;
  }
  // A device's parents, read and replaced as one set.
  schemas["DeviceParents"] = Json{
      {"type", "object"},
      {"properties",
       Json{{"Device_ID", Json{{"type", "integer"}, {"description", "The id in the path."}}},
            {"Parent_Device_ID",
             Json{{"type", "array"},
                  {"items", Json{{"type", "integer"}}},
                  {"description", "The devices this one stands behind, by id; [] for none."}}}}},
      {"required", Json::array({"Device_ID", "Parent_Device_ID"})},
      {"additionalProperties", false}};
  // Copies the properties of the schema above, which therefore has to be registered first.
  // Device_ID may be sent back as it was read but is not required, as the path names the device
  // already.
  schemas["DeviceParentsInput"] = Json{
      {"type", "object"},
      {"properties", schemas["DeviceParents"]["properties"]},
      {"required", Json::array({"Parent_Device_ID"})},
      {"additionalProperties", false}};
  {
    const std::string tag = "device-parents";
    tags.push_back(Json{{"name", tag},
                        {"description",
                         "The rows of tblDeviceParent: the devices a device stands behind."}});
    // Written out by hand because the parents form one set per device instead of rows with a key
    // of their own. There is no post or delete: the set is replaced as a whole, and an empty array
    // clears it.
    Json item = Json::object();
    item["parameters"] = Json::array({Json{{"name", "id"},
                                          {"in", "path"},
                                          {"required", true},
                                          {"schema", Json{{"type", "integer"}, {"minimum", 1}}}}});
    item["get"] = Operation("get-device-parents", "A device's parents", tag,
                            Merge(Json{{"200", Answer("The parents.", Ref("DeviceParents"))}},
                                  Refusals(false, true)));
    Json put = Operation(
        "replace-device-parents",
        "Replace a device's parents (each a device, not itself, none standing behind it)", tag,
        Merge(Json{{"200", Answer("Saved: the parents as stored.", Ref("DeviceParents"))}},
              Refusals(true, true)));
    put["requestBody"] =
        Json{{"required", true}, {"content", JsonContent(Ref("DeviceParentsInput"))}};
    item["put"] = put;
    paths[std::string(kApiRoot) + "/" + kDeviceParentsPath] = item;
  }
  // A port's application check, at most one.
  {
    // Two property lists grow from here: props for the check as it is read and input_props for the
    // check as it is sent.
    Json props = Json{{"Port_ID", Json{{"type", "integer"}, {"description", "The id in the path."}}}};
    const char* kinds = "HTTP, TLS or DNS.";
    props["Check_Kind"] = Json{{"type", "string"}, {"description", kinds}};
    // These texts may be null because a kind of check need not use all of them.
    for (const char* c : {"Check_Target", "Check_Expect", "Check_Keyword", "Check_Record"}) {
      props[c] = Json{{"type", Json::array({"string", "null"})}};
    }
    props["Check_Cert_Days"] = Json{{"type", Json::array({"integer", "null"})},
                                    {"description", "Null or left out: 14."}};
    // The copy is taken at this point so that both lists share the columns up to here. A column a
    // caller may set belongs above this line; one added below reaches only the list it is written
    // to.
    Json input_props = props;
    // The monitor's columns go into both lists with different words: read-only in the answer, and
    // accepted in a body only with the value that was read. The loop after this one does the same
    // for the texts.
    for (const char* c : {"Check_Last_Code", "Check_Cert_Not_After"}) {
      props[c] = Json{{"type", Json::array({"integer", "null"})}, {"readOnly", true},
                      {"description", "Written by the monitor."}};
      input_props[c] = Json{{"type", Json::array({"integer", "null"})},
                            {"description", "Written by the monitor: only as it was read."}};
    }
    for (const char* c : {"Check_Last_Answer", "Check_Cert_Subject", "Check_Cert_Issuer"}) {
      props[c] = Json{{"type", Json::array({"string", "null"})}, {"readOnly", true},
                      {"description", "Written by the monitor."}};
      input_props[c] = Json{{"type", Json::array({"string", "null"})},
                            {"description", "Written by the monitor: only as it was read."}};
    }
    // Taken from props after it is complete, so each property of an answered check is required,
    // though most may be null. The input schema asks for Check_Kind alone.
    Json required = Json::array();
    for (const auto& [name, unused] : props.items()) required.push_back(name);
    schemas["PortCheck"] = Json{{"type", "object"},
                                {"properties", props},
                                {"required", required},
                                {"additionalProperties", false}};
    schemas["PortCheckInput"] = Json{{"type", "object"},
                                     {"properties", input_props},
                                     {"required", Json::array({"Check_Kind"})},
                                     {"additionalProperties", false}};
    const std::string tag = "port-checks";
    tags.push_back(Json{{"name", tag},
                        {"description",
                         "The rows of tblPortCheck: a TCP port's HTTP, TLS or DNS check."}});
    Json item = Json::object();
    item["parameters"] = Json::array({Json{{"name", "id"},
                                          {"in", "path"},
                                          {"required", true},
                                          {"schema", Json{{"type", "integer"}, {"minimum", 1}}}}});
    item["get"] = Operation("get-port-check", "A port's application check", tag,
                            Merge(Json{{"200", Answer("The check.", Ref("PortCheck"))}},
                                  Refusals(false, true)));
    // One call serves both cases because a port has at most one check: 201 tells that there was
    // none before, 200 that one was replaced.
    Json put = Operation(
        "replace-port-check", "Add or replace a port's application check", tag,
        Merge(Json{{"200", Answer("Replaced: the check as stored.", Ref("PortCheck"))},
                   {"201", Answer("Added: the check as stored.", Ref("PortCheck"))}},
              Refusals(true, true)));
    put["requestBody"] = Json{{"required", true}, {"content", JsonContent(Ref("PortCheckInput"))}};
    item["put"] = put;
    // Removing the check leaves the port itself in place.
    item["delete"] = Operation(
        "delete-port-check", "Remove a port's application check (a TCP connection attempt again)",
        tag,
        Merge(Json{{"204", Answer("Removed.")}}, Refusals(false, true)));
    paths[std::string(kApiRoot) + "/" + kPortCheckPath] = item;
  }
  // The whole configuration as YAML (web/config_io): answered in text, as the tools that
  // read and write such files take it.
  const auto text = [](const std::string& description) {
    // Refusals() describes errors as JSON, so the calls that answer in plain text need this
    // counterpart to Answer().
    return Json{{"description", description},
                {"content", Json{{"text/plain", Json{{"schema", Json{{"type", "string"}}}}}}}};
  };
  tags.push_back(Json{{"name", "configuration"},
                      {"description", "The whole configuration as YAML, keyed by names."}});
  // Lists its answers one by one instead of merging Refusals(), whose JSON errors would not fit a
  // call that answers in text.
  paths[std::string(kApiRoot) + "/export"] = Json{
      {"get",
       Operation("export", "The configuration as YAML", "configuration",
                 Json{{"200", Json{{"description", "The configuration, in a stable order."},
                                   {"content", Json{{"application/yaml",
                                                     Json{{"schema", Json{{"type", "string"}}}}}}}}},
                      {"401", text("No valid token or login.")},
                      {"403", text("The role may not read it.")},
                      {"409", text("The configuration cannot be written as YAML.")}})}};
  // The file comes as a form field (answered in text, as before) or as the body itself
  // (answered in JSON).
  const auto text_or = [&](const std::string& description, const Json& schema) {
    // One status, two media types: which of them a caller gets depends on how the file was sent.
    return Json{{"description", description},
                {"content", Json{{"text/plain", Json{{"schema", Json{{"type", "string"}}}}},
                                 {"application/json", Json{{"schema", schema}}}}}};
  };
  // A dry run and a real import share this shape, so applied is what tells a caller whether
  // anything was written.
  schemas["ImportResult"] = Json{
      {"type", "object"},
      {"properties",
       Json{{"plan", Json{{"type", "array"},
                          {"items", Json{{"type", "string"}}},
                          {"description", "One line per change: + added, ~ changed, - removed."}}},
            {"applied", Json{{"type", "boolean"},
                             {"description", "False for a dry run or a plan without changes."}}}}},
      {"required", Json::array({"plan", "applied"})},
      {"additionalProperties", false}};
  // Used for both line and column. The minimum binds numbers only, so null still passes while 0
  // does not.
  const Json place = Json{{"type", Json::array({"integer", "null"})},
                          {"minimum", 1},
                          {"description", "Null for an error of the whole file."}};
  // Unlike FieldErrors this is a list, because an error in a file belongs to a place and not to a
  // column of a row. minItems states that a 422 names at least one reason.
  schemas["ImportErrors"] = Json{
      {"type", "object"},
      {"properties",
       Json{{"errors",
             Json{{"type", "array"},
                  {"minItems", 1},
                  {"items", Json{{"type", "object"},
                                 {"properties", Json{{"line", place},
                                                     {"column", place},
                                                     {"reason", Json{{"type", "string"}}}}},
                                 {"required", Json::array({"line", "column", "reason"})},
                                 {"additionalProperties", false}}}}}}},
      {"required", Json::array({"errors"})},
      {"additionalProperties", false}};
  // Both ways of sending the file are one operation in the document, so each status covers the
  // form and the raw body together.
  Json import = Operation(
      "import", "Import a configuration (a plan, and unless a dry run, its application)",
      "configuration",
      Json{{"200", text_or("The plan, applied unless a dry run.", Ref("ImportResult"))},
           {"400", text_or("No yaml field, or more than one; or a query option that is not 0 "
                           "or 1.",
                           Ref("Error"))},
           {"401", text("The request does not authenticate itself.")},
           {"403", text("The role may not import, or wcweb runs read-only.")},
           {"413", text("The body is larger than 1 MB (a form: 256 KB).")},
           {"422", text_or("The file's errors with their places: nothing was changed.",
                           Ref("ImportErrors"))}});
  // Query parameters for a YAML body, which has no room for options of its own; a form carries the
  // same two as fields beside the file.
  const auto option = [](const char* name, const char* description) {
    return Json{{"name", name},
                {"in", "query"},
                {"required", false},
                {"description", description},
                {"schema", Json{{"type", "string"}, {"enum", Json::array({"0", "1", "true", "false"})}}}};
  };
  import["parameters"] = Json::array(
      {option("dry_run", "With a YAML body: make the plan only, write nothing."),
       option("prune", "With a YAML body: also remove what the file does not name.")});
  // The file is described as a plain string, so its structure is not part of this document. Both
  // YAML media types share the description.
  const Json yaml_body = Json{{"schema", Json{{"type", "string"}}}};
  import["requestBody"] = Json{
      {"required", true},
      {"content",
       Json{{"application/yaml", yaml_body},
            {"text/yaml", yaml_body},
            {"application/x-www-form-urlencoded",
             Json{{"schema",
                   Json{{"type", "object"},
                        {"properties", Json{{"yaml", Json{{"type", "string"}}},
                                            {"dry_run", Json{{"type", "string"}}},
                                            {"prune", Json{{"type", "string"}}}}},
                        {"required", Json::array({"yaml"})}}}}}}}};
  paths[std::string(kApiRoot) + "/import"] = Json{{"post", import}};
  tags.push_back(Json{{"name", "document"}, {"description", "This description of the API."}});
  // The document lists its own path as well, and it falls under the same security rule as the
  // rest.
  paths[std::string(kApiRoot) + "/openapi.json"] = Json{
      {"get", Operation("openapi", "This document", "document",
                        Merge(Json{{"200", Answer("The OpenAPI document.", Json{{"type", "object"}})}},
                              Refusals(false, false)))}};

  // Assembled last: tags, paths and schemas are copied in below, so later changes to those three
  // values would not reach the document.
  Json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{
      {"title", "Device monitor configuration API"},
      {"version", "1"},
      {"description",
       "The configuration rows of the monitoring database, checked as the front end's forms "
       "check them. Field names are the database's columns. Each call is one transaction "
       "and leaves a row in the audit trail. Reading needs the role viewer, a change of a "
       "maintenance window operator, every other change admin."},
      {"license", Json{{"name", "Proprietary"}, {"identifier", "LicenseRef-Proprietary"}}}};
  // A relative address, so the paths apply to whichever host the document was fetched from.
  doc["servers"] = Json::array({Json{{"url", "/"}, {"description", "The wcweb that serves this document."}}});
  // Two entries in this list are alternatives, so a token or a login is enough; both names in a
  // single entry would demand the two together. The empty arrays are scopes, which neither scheme
  // uses. No operation overrides this, so it holds for all of them.
  doc["security"] = Json::array({Json{{"bearerToken", Json::array()}},
                                 Json{{"basicLogin", Json::array()}}});
  doc["tags"] = tags;
  doc["paths"] = paths;
  // The names under securitySchemes must match those in the security list above, just as the
  // schema names must match the references.
  doc["components"] = Json{
      {"schemas", schemas},
      {"securitySchemes",
       Json{{"bearerToken", Json{{"type", "http"},
                                 {"scheme", "bearer"},
                                 {"description", "A token made by wcweb --add-token."}}},
            {"basicLogin", Json{{"type", "http"},
                                {"scheme", "basic"},
                                {"description", "A user of the users file."}}}}}};
  return doc;
}

}  // namespace web::api
