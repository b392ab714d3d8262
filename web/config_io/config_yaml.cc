/*
 * Converts a configuration to YAML text and back, and words the errors met on the way. Writing
 * walks the Config once and feeds a yaml-cpp emitter. Reading takes two passes: TreeBuilder turns
 * the parser's events into a tree of Nodes that carry their places, then ConfigReader walks that
 * tree and fills the entries. A failure in the first pass ends the read with a single error, while
 * the second pass collects errors and goes on. The reader refuses keys it does not know, so a key
 * the writer gains must be added there too.
 */
#include "web/config_io/config_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <functional>
#include <set>
#include <sstream>

namespace web::config_io {

std::string ErrorText(const InputError& e) {
  if (e.at.line == 0) return e.message;
  return "line " + std::to_string(e.at.line) + ", column " + std::to_string(e.at.column) + ": " +
         e.message;
}

// ---- Writing ----

namespace {

// A literal block keeps a multi-line text readable, but YAML's block scalars cannot hold
// every text: only one that ends in exactly one line break ("clip" keeps one), holds no
// carriage return or other control character, and does not begin with a blank (which
// would need an indentation indicator). Such a text is handed to the emitter without its
// last line break, which the block's clip gives back. Anything else is written
// double-quoted, escaped.
bool FitsLiteralBlock(const std::string& s) {
  // The length is tested first because the last test indexes size() - 2. "a\n\n" fails that last
  // test: clip would give back only one of its two breaks.
  if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n') return false;
  if (s.front() == ' ' || s.front() == '\n') return false;
  // As unsigned char, the bytes of a UTF-8 letter stay at 0x80 and above and pass. As signed char
  // they would be negative, fall below 0x20 and be refused. A tab (0x09) is refused.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

// A text on one line is left to the emitter, which quotes it where plain YAML would misread it.
// Str() takes a scalar's characters whatever its style, so 123 comes back as a text with or
// without quotes. "a\nb" lacks the closing line break and ends up double-quoted.
void Text(YAML::Emitter& e, const std::string& s) {
  if (s.find('\n') == std::string::npos) {
    e << s;
  } else if (FitsLiteralBlock(s)) {
    e << YAML::Literal << s.substr(0, s.size() - 1);
  } else {
    e << YAML::DoubleQuoted << s;
  }
}

// After this the emitter waits for a value: the caller must send exactly one scalar, sequence or
// mapping next. Decide whether a field is written at all before calling it.
void Key(YAML::Emitter& e, const char* key) { e << YAML::Key << key << YAML::Value; }

void TextField(YAML::Emitter& e, const char* key, const std::string& s, bool omit_empty = false) {
  // Tested before the key goes out, since a key once sent cannot be taken back. Without
  // `omit_empty` an empty text is written as "" and its key stays visible in the file.
  if (omit_empty && s.empty()) return;
  Key(e, key);
  Text(e, s);
}

void DeviceRef(YAML::Emitter& e, const DeviceKey& k) {
  // Flow holds for the next mapping only: the reference takes one line, {group: a, device: b},
  // while the list around it stays in block style.
  e << YAML::Flow << YAML::BeginMap;
  TextField(e, "group", k.group);
  TextField(e, "device", k.device);
  e << YAML::EndMap;
}

void WritePort(YAML::Emitter& e, const PortEntry& p) {
  e << YAML::BeginMap;
  Key(e, "type");
  e << (p.icmp ? "ICMP" : "TCP");
  // Port() refuses an ICMP entry that has a `port` key, so the number must be left out here.
  if (!p.icmp) {
    Key(e, "port");
    e << p.num;
  }
  Key(e, "notify");
  e << p.notify;
  TextField(e, "template", p.template_subject, true);
  if (p.check) {
    Key(e, "check");
    e << YAML::BeginMap;
    TextField(e, "kind", p.check->kind);
    TextField(e, "target", p.check->target, true);
    TextField(e, "expect", p.check->expect, true);
    TextField(e, "keyword", p.check->keyword, true);
    TextField(e, "record", p.check->record, true);
    // Written whatever its value and the kind of check, so that reading it back does not depend on
    // the entry's default.
    Key(e, "cert_days");
    e << p.check->cert_days;
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
}

void WriteDevice(YAML::Emitter& e, const DeviceEntry& d) {
  e << YAML::BeginMap;
  TextField(e, "name", d.name);
  TextField(e, "alias", d.alias, true);
  Key(e, "refer_by_name");
  e << d.refer_by_name;
  Key(e, "monitored");
  e << d.monitored;
  // An empty list is left out together with its key; Device() then adds nothing to the vector.
  if (!d.parents.empty()) {
    Key(e, "parents");
    e << YAML::BeginSeq;
    for (const DeviceKey& k : d.parents) DeviceRef(e, k);
    e << YAML::EndSeq;
  }
  if (!d.ports.empty()) {
    Key(e, "ports");
    e << YAML::BeginSeq;
    for (const PortEntry& p : d.ports) WritePort(e, p);
    e << YAML::EndSeq;
  }
  e << YAML::EndMap;
}

// `write` sends only the keys and values of one item; the mapping around them is opened and closed
// here. That is why the callbacks below may return early, as for a group without devices, and
// still leave well-formed output.
template <typename T, typename F>
void List(YAML::Emitter& e, const char* key, const std::vector<T>& items, F write) {
  if (items.empty()) return;
  Key(e, key);
  e << YAML::BeginSeq;
  for (const T& item : items) {
    e << YAML::BeginMap;
    write(item);
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
}

}  // namespace

std::string WriteConfigYaml(const Config& c) {
  YAML::Emitter e;
  // The indentation is part of the output's bytes: a test looks for a template's `failure` key
  // after exactly four blanks.
  e.SetIndent(2);
  e << YAML::BeginMap;
  List(e, "groups", c.groups, [&](const GroupEntry& g) {
    TextField(e, "label", g.label);
    if (g.devices.empty()) return;
    Key(e, "devices");
    e << YAML::BeginSeq;
    for (const DeviceEntry& d : g.devices) WriteDevice(e, d);
    e << YAML::EndSeq;
  });
  List(e, "templates", c.templates, [&](const TemplateEntry& t) {
    TextField(e, "subject", t.subject);
    TextField(e, "from", t.from);
    TextField(e, "to", t.to);
    TextField(e, "failure", t.failure);
    TextField(e, "recovery", t.recovery);
    if (t.hooks.empty()) return;
    Key(e, "webhooks");
    e << YAML::Flow << YAML::BeginSeq;
    for (const std::string& h : t.hooks) Text(e, h);
    e << YAML::EndSeq;
  });
  List(e, "smtp_servers", c.smtp_servers, [&](const SmtpEntry& s) {
    TextField(e, "name", s.name);
    Key(e, "port");
    e << s.port;
    Key(e, "timeout_ms");
    e << s.timeout_ms;
    Key(e, "security");
    e << s.security;
    Key(e, "in_use");
    e << s.in_use;
  });
  // The entry's `secret` is not written, although Hook() accepts that key, so a webhook written
  // and read back comes without it.
  List(e, "webhooks", c.webhooks, [&](const HookEntry& h) {
    TextField(e, "label", h.label);
    TextField(e, "url", h.url);
    TextField(e, "kind", h.kind);
    TextField(e, "template", h.json_template, true);
    Key(e, "timeout_ms");
    e << h.timeout_ms;
    Key(e, "in_use");
    e << h.in_use;
  });
  List(e, "maintenance", c.maintenance, [&](const MaintenanceEntry& m) {
    TextField(e, "label", m.label);
    // Without a group the whole `scope` key is left out, because Scope() refuses a scope that
    // names no group.
    if (!m.scope.group.empty()) {
      Key(e, "scope");
      e << YAML::Flow << YAML::BeginMap;
      TextField(e, "group", m.scope.group);
      TextField(e, "device", m.scope.device, true);
      // Tests whether a port is set, not whether its text is empty: a port set to "" is still
      // written.
      if (m.scope.port) TextField(e, "port", *m.scope.port);
      e << YAML::EndMap;
    }
    TextField(e, "start", m.start);
    Key(e, "minutes");
    e << m.minutes;
    TextField(e, "repeat", m.repeat, true);
    TextField(e, "time_zone", m.time_zone, true);
    Key(e, "mode");
    e << (m.skip ? "skip" : "mute");
  });
  List(e, "status_pages", c.status_pages, [&](const StatusPageEntry& p) {
    TextField(e, "slug", p.slug);
    TextField(e, "title", p.title);
    TextField(e, "note", p.note, true);
    if (p.groups.empty()) return;
    Key(e, "groups");
    e << YAML::Flow << YAML::BeginSeq;
    for (const std::string& g : p.groups) Text(e, g);
    e << YAML::EndSeq;
  });
  e << YAML::EndMap;
  // With every list empty the mapping would have no keys. The fixed text does not depend on how
  // the emitter prints that, and it reads back as an empty configuration.
  if (c.groups.empty() && c.templates.empty() && c.smtp_servers.empty() && c.webhooks.empty() &&
      c.maintenance.empty() && c.status_pages.empty()) {
    return "{}\n";
  }
  return std::string(e.c_str()) + "\n";
}

// ---- Reading ----

namespace {

// The deepest path the reader knows has 8 levels: root, groups, group, devices, device, ports,
// port, check. The 16th open level is still taken and the 17th refused.
constexpr int kMaxDepth = 16;
// Far more values than the largest configuration holds; bounds the tree's memory.
constexpr size_t kMaxNodes = 2'000'000;

// The parsed document as a plain tree with the place of every node.
struct Node {
  // `text` is filled for scalars only, `items` for sequences and mappings only. The default kNull
  // makes the untouched root of an empty file count as nothing.
  enum Kind { kNull, kScalar, kSequence, kMap } kind = kNull;
  std::string text;
  Mark at;
  std::vector<Node> items;  // a map's keys and values alternate
};

// Thrown out of the event callbacks, which return void and have no other way to stop the parser.
// It does not derive from YAML::Exception, so ReadConfigYaml catches it separately.
struct Refused {
  InputError error;
};

// yaml-cpp counts lines and columns from 0. Its null mark holds -1 in both, which becomes 0 here
// and so the "no place" of ErrorText().
Mark At(const YAML::Mark& m) { return {m.line + 1, m.column + 1}; }

// Builds the tree with a stack: `open_` holds the containers begun but not ended, innermost last.
// For `a: [1]` the map is opened, "a" added to it, the list opened and 1 added; closing the list
// adds it to the map as the value after "a", and closing the map makes it `root`. Tags are
// ignored, so a quoted and a plain scalar look the same afterwards.
class TreeBuilder : public YAML::EventHandler {
 public:
  Node root;
  int documents = 0;

  void OnDocumentStart(const YAML::Mark& mark) override {
    // Thrown before any event of the second document arrives, so `root` is not overwritten by it.
    if (++documents > 1) throw Refused{{At(mark), "only one document is taken"}};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    NoAnchor(mark, anchor);
    Leaf(Node{Node::kNull, "", At(mark), {}});
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { RefuseAnchors(mark); }
  void OnAnchor(const YAML::Mark& mark, const std::string&) override { RefuseAnchors(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    NoAnchor(mark, anchor);
    Leaf(Node{Node::kScalar, value, At(mark), {}});
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, Node::kSequence);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, Node::kMap);
  }
  void OnMapEnd() override { Close(); }

 private:
  [[noreturn]] static void RefuseAnchors(const YAML::Mark& mark) {
    throw Refused{{At(mark), "anchors and aliases (& and *) are not taken: write each value out"}};
  }
  static void NoAnchor(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) RefuseAnchors(mark);
  }
  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, Node::Kind kind) {
    NoAnchor(mark, anchor);
    // Tested before the push, so `open_` never holds more than kMaxDepth containers. This also
    // bounds the recursion of the code that later walks or destroys the tree.
    if (static_cast<int>(open_.size()) >= kMaxDepth) {
      throw Refused{{At(mark), "nested deeper than a configuration is"}};
    }
    open_.push_back(Node{kind, "", At(mark), {}});
  }
  void Close() {
    // Taken off the stack before Leaf() runs, which adds to whatever is then on top: the parent,
    // or nothing when this was the root.
    Node done = std::move(open_.back());
    open_.pop_back();
    Leaf(std::move(done));
  }
  void Leaf(Node n) {
    // Keys, values and finished containers each count as one. The count is tested before the node
    // is stored, so the tree stops growing at the limit while the parser is still reading.
    if (++nodes_ > kMaxNodes) {
      throw Refused{{n.at, "more than " + std::to_string(kMaxNodes) + " values"}};
    }
    if (open_.empty()) {
      root = std::move(n);
    } else {
      open_.back().items.push_back(std::move(n));
    }
  }
  std::vector<Node> open_;
  size_t nodes_ = 0;
};

// The wording completes the message of Is(): "expected a list, found a single value".
const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::kNull:
      return "nothing";
    case Node::kScalar:
      return "a single value";
    case Node::kSequence:
      return "a list";
    case Node::kMap:
      return "a mapping";
  }
  return "?";
}

// Turns Nodes into entries, one method per kind of mapping, each built on Fields(). An error is
// recorded and reading goes on with an empty or default value, so one run reports many mistakes.
// The entries are therefore meaningful only if the error list stays empty.
class ConfigReader {
 public:
  // Keeps a reference to the caller's vector, which must outlive the reader.
  explicit ConfigReader(std::vector<InputError>* errors) : errors_(*errors) {}

  void Error(const Mark& at, const std::string& message) { errors_.push_back({at, message}); }

  bool Is(const Node& n, Node::Kind kind, const char* what) {
    if (n.kind == kind) return true;
    Error(n.at, std::string("expected ") + what + ", found " + KindName(n.kind));
    return false;
  }

  // Calls `field` for each key of the mapping, refusing keys not in `known` and keys given
  // twice; records each key's place in `places` under the column the key sets.
  void Fields(const Node& map, const std::map<std::string, std::string>& known, Places* places,
              const std::function<void(const std::string&, const Node&)>& field) {
    // Set before the kind is tested: even an item that is not a mapping is kept in its list, and
    // Unique() needs its place.
    if (places != nullptr) places->item = map.at;
    if (!Is(map, Node::kMap, "a mapping")) return;
    std::set<std::string> seen;
    for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
      const Node& k = map.items[i];
      // A null, a list or a mapping as key is reported and skipped along with its value.
      if (k.kind != Node::kScalar) {
        Error(k.at, "a key must be a plain name");
        continue;
      }
      const auto it = known.find(k.text);
      if (it == known.end()) {
        std::string names;
        // `known` is a sorted map, so the message lists the names alphabetically.
        for (const auto& [name, column] : known) names += (names.empty() ? "" : ", ") + name;
        Error(k.at, "unknown key \"" + k.text + "\" (known here: " + names + ")");
        continue;
      }
      // On a repeated key the first value stands and the later one is not read.
      if (!seen.insert(k.text).second) {
        Error(k.at, "the key \"" + k.text + "\" is given twice");
        continue;
      }
      // The place kept is that of the value. It must be stored before `field` runs: Check()
      // replaces the place of Check_Kind with a more exact one, which storing afterwards would
      // undo. An empty column means that no place is kept.
      if (places != nullptr && !it->second.empty())
        places->fields[it->second] = map.items[i + 1].at;
      field(k.text, map.items[i + 1]);
    }
  }

  std::string Str(const Node& n) {
    // A key with nothing after it, or with a plain `null` or `~`, is an empty text. The word null
    // itself has to be quoted.
    if (n.kind == Node::kNull) return "";
    if (!Is(n, Node::kScalar, "a text")) return "";
    return n.text;
  }

  bool Bool(const Node& n) {
    // Only these two spellings count, in lower case; `yes`, `on` and `True` are errors.
    if (n.kind == Node::kScalar && (n.text == "true" || n.text == "false")) return n.text == "true";
    Error(n.at, "expected true or false");
    return false;
  }

  int32_t Int(const Node& n) {
    if (n.kind == Node::kScalar) {
      int32_t v = 0;
      const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      // Both tests are needed: `3000000000` overflows and sets ec, while `12ms` converts to 12 and
      // is caught only because ptr stops at the m.
      if (r.ec == std::errc() && r.ptr == n.text.data() + n.text.size()) return v;
    }
    Error(n.at, "expected a whole number");
    return 0;
  }

  std::vector<std::string> StrList(const Node& n) {
    std::vector<std::string> out;
    // Unlike Str(), a key with nothing after it is an error here: an empty list is written [] or
    // left out.
    if (!Is(n, Node::kSequence, "a list")) return out;
    for (const Node& item : n.items) out.push_back(Str(item));
    return out;
  }

  template <typename F>
  void Each(const Node& n, F item) {
    if (!Is(n, Node::kSequence, "a list")) return;
    for (const Node& i : n.items) item(i);
  }

  DeviceKey Ref(const Node& n) {
    DeviceKey k;
    Fields(n, {{"group", ""}, {"device", ""}}, nullptr, [&](const std::string& key, const Node& v) {
      (key == "group" ? k.group : k.device) = Str(v);
    });
    // Asked only of a mapping, since Fields() has already reported any other kind and a second
    // error would mislead. The methods below guard their own checks the same way.
    if (n.kind == Node::kMap && (k.group.empty() || k.device.empty())) {
      Error(n.at, "a device is named by its group and its name: {group: ..., device: ...}");
    }
    return k;
  }

  PortEntry Port(const Node& n) {
    PortEntry p;
    // Keys may come in any order, so the type is held back and compared with the port number only
    // after all of them are read.
    std::string type;
    bool has_num = false;
    Fields(n,
           {{"type", "Port_Type"},
            {"port", "Port_Num"},
            {"notify", "Port_Email_Notify"},
            {"template", "Email_Template_ID"},
            {"check", "Check_Kind"}},
           &p.at, [&](const std::string& key, const Node& v) {
             if (key == "type") type = Str(v);
             if (key == "port") {
               p.num = Int(v);
               // Notes the key's presence, because Int() also returns 0 on failure. `port: abc`
               // thus gives one error about the number and not a second one about a missing port.
               has_num = true;
             }
             if (key == "notify") p.notify = Bool(v);
             if (key == "template") p.template_subject = Str(v);
             if (key == "check") p.check = Check(v, p.at);
           });
    if (n.kind != Node::kMap) return p;
    if (type == "ICMP") {
      p.icmp = true;
      if (has_num) Error(p.at.Of("Port_Num"), "an ICMP echo takes no port number");
      // Cleared even after the error above, so an ICMP entry leaves here with number 0.
      p.num = 0;
    } else if (type == "TCP") {
      if (!has_num) Error(n.at, "a TCP port needs its number (port: 22)");
    } else {
      Error(p.at.Of("Port_Type"), "type is ICMP or TCP");
    }
    return p;
  }

  // Called while Port() is still inside its own Fields(); `port_places` is that port's `at`.
  PortCheckEntry Check(const Node& n, Places& port_places) {
    PortCheckEntry c;
    Places inner;
    Fields(n,
           {{"kind", "Check_Kind"},
            {"target", "Check_Target"},
            {"expect", "Check_Expect"},
            {"keyword", "Check_Keyword"},
            {"record", "Check_Record"},
            {"cert_days", "Check_Cert_Days"}},
           &inner, [&](const std::string& key, const Node& v) {
             if (key == "kind") c.kind = Str(v);
             if (key == "target") c.target = Str(v);
             if (key == "expect") c.expect = Str(v);
             if (key == "keyword") c.keyword = Str(v);
             if (key == "record") c.record = Str(v);
             if (key == "cert_days") c.cert_days = Int(v);
           });
    // A check has no places of its own, so its columns join those of the port. If `kind` is
    // missing, Check_Kind keeps the place of the whole check mapping, stored by the outer
    // Fields().
    for (const auto& [column, at] : inner.fields) port_places.fields[column] = at;
    if (n.kind == Node::kMap && c.kind.empty())
      Error(n.at, "a check needs its kind (HTTP, TLS or DNS)");
    return c;
  }

  DeviceEntry Device(const Node& n) {
    DeviceEntry d;
    Fields(n,
           {{"name", "Device_Name"},
            {"alias", "Device_Alias"},
            {"refer_by_name", "MSAgent_Referr_Device"},
            {"monitored", "Device_Icon"},
            {"parents", "Parent_Device_ID"},
            {"ports", ""}},
           &d.at, [&](const std::string& key, const Node& v) {
             if (key == "name") d.name = Str(v);
             if (key == "alias") d.alias = Str(v);
             if (key == "refer_by_name") d.refer_by_name = Bool(v);
             if (key == "monitored") d.monitored = Bool(v);
             if (key == "parents") Each(v, [&](const Node& i) { d.parents.push_back(Ref(i)); });
             if (key == "ports") Each(v, [&](const Node& i) { d.ports.push_back(Port(i)); });
           });
    if (n.kind == Node::kMap && d.name.empty()) Error(n.at, "a device needs its name");
    // A set drops equal keys: three parents of which two are equal give 2 against 3. The error
    // points at the list, not at the repeated item.
    if (std::set<DeviceKey>(d.parents.begin(), d.parents.end()).size() != d.parents.size()) {
      Error(d.at.Of("Parent_Device_ID"), "a parent is given twice");
    }
    // Port names need to differ within one device only; two devices may have the same port.
    Unique(
        d.ports, [](const PortEntry& p) { return PortName(p); }, "port");
    return d;
  }

  GroupEntry Group(const Node& n) {
    GroupEntry g;
    Fields(n, {{"label", "Group_Label"}, {"devices", ""}}, &g.at,
           [&](const std::string& key, const Node& v) {
             if (key == "label") g.label = Str(v);
             if (key == "devices") Each(v, [&](const Node& i) { g.devices.push_back(Device(i)); });
           });
    if (n.kind == Node::kMap && g.label.empty()) Error(n.at, "a group needs its label");
    // Compared within this group only, so a device name may occur again in another group, which is
    // why a DeviceKey holds both names.
    Unique(
        g.devices, [](const DeviceEntry& d) { return d.name; }, "device");
    return g;
  }

  TemplateEntry Template(const Node& n) {
    TemplateEntry t;
    Fields(n,
           {{"subject", "Email_Subject"},
            {"from", "Email_From"},
            {"to", "Email_Address"},
            {"failure", "Email_Failure"},
            {"recovery", "Email_Recovery"},
            {"webhooks", "Hook_ID"}},
           &t.at, [&](const std::string& key, const Node& v) {
             if (key == "subject") t.subject = Str(v);
             if (key == "from") t.from = Str(v);
             if (key == "to") t.to = Str(v);
             if (key == "failure") t.failure = Str(v);
             if (key == "recovery") t.recovery = Str(v);
             if (key == "webhooks") t.hooks = StrList(v);
           });
    if (n.kind == Node::kMap && t.subject.empty()) Error(n.at, "a template needs its subject");
    if (std::set<std::string>(t.hooks.begin(), t.hooks.end()).size() != t.hooks.size()) {
      Error(t.at.Of("Hook_ID"), "a webhook is given twice");
    }
    return t;
  }

  SmtpEntry Smtp(const Node& n) {
    SmtpEntry s;
    Fields(n,
           {{"name", "SMTPServer_Name"},
            {"port", "SMTPServer_Port"},
            {"timeout_ms", "SMTPServer_Timeout"},
            {"security", "SMTPServer_Security"},
            {"in_use", "SMTP_Status"}},
           &s.at, [&](const std::string& key, const Node& v) {
             if (key == "name") s.name = Str(v);
             if (key == "port") s.port = Int(v);
             if (key == "timeout_ms") s.timeout_ms = Int(v);
             if (key == "security") s.security = Int(v);
             if (key == "in_use") s.in_use = Bool(v);
           });
    if (n.kind == Node::kMap && s.name.empty()) Error(n.at, "an SMTP server needs its name");
    return s;
  }

  HookEntry Hook(const Node& n) {
    HookEntry h;
    Fields(n,
           {{"label", "Hook_Label"},
            {"url", "Hook_URL"},
            {"kind", "Hook_Kind"},
            {"template", "Hook_Template"},
            {"secret", "Hook_Secret"},
            {"timeout_ms", "Hook_Timeout"},
            {"in_use", "Hook_Status"}},
           &h.at, [&](const std::string& key, const Node& v) {
             if (key == "label") h.label = Str(v);
             if (key == "url") h.url = Str(v);
             if (key == "kind") h.kind = Str(v);
             if (key == "template") h.json_template = Str(v);
             if (key == "secret") h.secret = Str(v);
             if (key == "timeout_ms") h.timeout_ms = Int(v);
             if (key == "in_use") h.in_use = Bool(v);
           });
    if (n.kind == Node::kMap && h.label.empty()) Error(n.at, "a webhook needs its label");
    return h;
  }

  MaintenanceEntry Maintenance(const Node& n) {
    MaintenanceEntry m;
    Fields(n,
           {{"label", "Maint_Label"},
            {"scope", "Group_ID"},
            {"start", "Maint_Start"},
            {"minutes", "Maint_Minutes"},
            {"repeat", "Maint_Repeat"},
            {"time_zone", "Maint_TZ"},
            {"mode", "Maint_Mode"}},
           &m.at, [&](const std::string& key, const Node& v) {
             if (key == "label") m.label = Str(v);
             if (key == "scope") m.scope = Scope(v);
             if (key == "start") m.start = Str(v);
             if (key == "minutes") m.minutes = Int(v);
             if (key == "repeat") m.repeat = Str(v);
             if (key == "time_zone") m.time_zone = Str(v);
             if (key == "mode") {
               const std::string mode = Str(v);
               if (mode != "mute" && mode != "skip") Error(v.at, "mode is mute or skip");
               // Any other word has been reported and counts as mute. Without a `mode` key the
               // entry's default stays.
               m.skip = mode == "skip";
             }
           });
    if (n.kind == Node::kMap && m.label.empty())
      Error(n.at, "a maintenance window needs its label");
    // The device and port columns take the place of the scope, so that a later error on either has
    // somewhere to point.
    for (const char* column : {"Device_ID", "Port_ID"}) m.at.fields[column] = m.at.Of("Group_ID");
    return m;
  }

  MaintenanceScope Scope(const Node& n) {
    MaintenanceScope s;
    Fields(n, {{"group", ""}, {"device", ""}, {"port", ""}}, nullptr,
           [&](const std::string& key, const Node& v) {
             if (key == "group") s.group = Str(v);
             if (key == "device") s.device = Str(v);
             // Assigning makes the port present even when its text is empty.
             if (key == "port") s.port = Str(v);
           });
    // {group: a}, {group: a, device: b} and {group: a, device: b, port: c} pass; {group: a, port:
    // c} does not, since a port means nothing without its device.
    if (n.kind == Node::kMap && (s.group.empty() || (s.port && s.device.empty()))) {
      Error(n.at, "a scope names a group, a group and a device, or those and a port");
    }
    return s;
  }

  StatusPageEntry StatusPage(const Node& n) {
    StatusPageEntry p;
    Fields(n,
           {{"slug", "Page_Slug"},
            {"title", "Page_Title"},
            {"note", "Page_Note"},
            {"groups", "Page_Groups"}},
           &p.at, [&](const std::string& key, const Node& v) {
             if (key == "slug") p.slug = Str(v);
             if (key == "title") p.title = Str(v);
             if (key == "note") p.note = Str(v);
             // Taken as plain labels; whether such groups exist is not looked up here.
             if (key == "groups") p.groups = StrList(v);
           });
    if (n.kind == Node::kMap && p.slug.empty()) Error(n.at, "a status page needs its slug");
    if (std::set<std::string>(p.groups.begin(), p.groups.end()).size() != p.groups.size()) {
      Error(p.at.Of("Page_Groups"), "a group is given twice");
    }
    return p;
  }

  // Refuses a name given twice in one list, naming both places.
  template <typename T, typename K>
  void Unique(const std::vector<T>& items, K key, const std::string& what) {
    std::map<std::string, Mark> first;
    for (const T& item : items) {
      const std::string k = key(item);
      // emplace leaves an existing entry alone, so a third occurrence is also reported against the
      // first. Items without a name share the empty key and are reported as repeated too.
      const auto [it, fresh] = first.emplace(k, item.at.item);
      if (!fresh) {
        Error(item.at.item, "the " + what + " \"" + k + "\" is given twice (first at line " +
                                std::to_string(it->second.line) + ")");
      }
    }
  }

  Config Read(const Node& root) {
    Config c;
    // An empty file, or one with comments only, is an empty configuration and not an error.
    if (root.kind == Node::kNull) return c;
    Fields(root,
           {{"groups", ""},
            {"templates", ""},
            {"smtp_servers", ""},
            {"webhooks", ""},
            {"maintenance", ""},
            {"status_pages", ""}},
           nullptr, [&](const std::string& key, const Node& v) {
             if (key == "groups") Each(v, [&](const Node& i) { c.groups.push_back(Group(i)); });
             if (key == "templates") {
               Each(v, [&](const Node& i) { c.templates.push_back(Template(i)); });
             }
             if (key == "smtp_servers") {
               Each(v, [&](const Node& i) { c.smtp_servers.push_back(Smtp(i)); });
             }
             if (key == "webhooks") Each(v, [&](const Node& i) { c.webhooks.push_back(Hook(i)); });
             if (key == "maintenance") {
               Each(v, [&](const Node& i) { c.maintenance.push_back(Maintenance(i)); });
             }
             if (key == "status_pages") {
               Each(v, [&](const Node& i) { c.status_pages.push_back(StatusPage(i)); });
             }
           });
    // Names are compared once the lists are complete. Each list is a space of its own: a group and
    // a webhook may share a name.
    Unique(
        c.groups, [](const GroupEntry& g) { return g.label; }, "group");
    Unique(
        c.templates, [](const TemplateEntry& t) { return t.subject; }, "template");
    Unique(
        c.smtp_servers, [](const SmtpEntry& s) { return s.name; }, "SMTP server");
    Unique(
        c.webhooks, [](const HookEntry& h) { return h.label; }, "webhook");
    Unique(
        c.maintenance, [](const MaintenanceEntry& m) { return m.label; }, "maintenance window");
    Unique(
        c.status_pages, [](const StatusPageEntry& p) { return p.slug; }, "status page");
    return c;
  }

 private:
  std::vector<InputError>& errors_;
};

}  // namespace

Config ReadConfigYaml(const std::string& text, std::vector<InputError>* errors) {
  errors->clear();
  // Tested before parsing, so an oversized text costs no more than this comparison.
  if (text.size() > kMaxYamlBytes) {
    errors->push_back(
        {{}, "the file is larger than " + std::to_string(kMaxYamlBytes >> 20) + " MiB"});
    return {};
  }
  TreeBuilder tree;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    // The loop asks for further documents, although one is the limit, so that OnDocumentStart()
    // sees a second one and refuses it instead of ignoring it.
    while (parser.HandleNextDocument(tree)) {
    }
  } catch (const Refused& r) {
    errors->push_back(r.error);
    return {};
  } catch (const YAML::Exception& e) {
    // Uses `msg` and not what(), whose text already holds the line and column that ErrorText()
    // adds.
    errors->push_back({At(e.mark), e.msg});
    return {};
  }
  ConfigReader reader(errors);
  Config c = reader.Read(tree.root);
  // Runs after the duplicate checks, and also when errors were found.
  Normalize(c);
  return c;
}

}  // namespace web::config_io
