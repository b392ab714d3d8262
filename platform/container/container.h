// The container services a control needs from its host: the saved property set, the
// property-changed notification, raising the control's events, the application event log,
// the application title, the deliverable's folder and version, and the message loop of the
// control's thread. The host (wchost) implements it; tests use a fake.
//
// Thread safety: a control calls its site only on its own thread.
#ifndef PLATFORM_CONTAINER_CONTAINER_H_
#define PLATFORM_CONTAINER_CONTAINER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/app_log.h"
#include "platform/base/variant.h"
#include "platform/loop/message_loop.h"

namespace platform {

// A saved property set: values under keys. Values are kept as the text the file holds and
// converted on reading, as a container does.
class PropertyBag {
 public:
  // The value saved under key, or `default_value` when there is none.
  Variant ReadProperty(const std::string& key, const Variant& default_value) const;
  // Saves value under key; a value equal to the default may be left out.
  void WriteProperty(const std::string& key, const Variant& value, const Variant& default_value);

  const std::map<std::string, std::string>& values() const { return values_; }
  void Set(const std::string& key, std::string text) { values_[key] = std::move(text); }

 private:
  std::map<std::string, std::string> values_;
};

struct Version {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t revision = 0;
};

class ControlSite {
 public:
  virtual ~ControlSite() = default;
  virtual MessageLoop& Loop() = 0;
  virtual AppLog& Log() = 0;
  // The control tells its host that a property changed (the saved set is now stale).
  virtual void PropertyChanged(const std::string& name) = 0;
  // The control raises one of its events to the host; arguments in declaration order.
  virtual void RaiseEvent(const std::string& name, const std::vector<Variant>& args) = 0;
  // The folder of the deliverable (where compaction writes its temporary copy).
  virtual std::string Folder() = 0;
  // A row was written to the event table: its type and text, as stored. For hosts that
  // show the events elsewhere too (a journal); the default does nothing.
  virtual void EventWritten(const std::string& /*event_type*/, const std::string& /*text*/) {}
};

}  // namespace platform

#endif  // PLATFORM_CONTAINER_CONTAINER_H_
