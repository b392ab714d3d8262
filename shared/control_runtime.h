// What both controls do with their deliverable's runtime and their site alike: at creation
// the runtime takes its host services from the site; a property setter stores a tested
// value or warns; the teardown stops the timer, gives the stop notice and releases the
// connection. Each control's own procedures call these in their own order, with their
// own texts.
//
// Thread safety: the control's thread only, as the runtime itself.
#ifndef SHARED_CONTROL_RUNTIME_H_
#define SHARED_CONTROL_RUNTIME_H_

#include <string>

#include "platform/container/container.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"

namespace shared {

// The calling thread's runtime of `d`, with its application log, clock and folder taken
// from `site`. Every control on one thread has the same host, so the site of the control
// created last serves all of them. REQUIRES: the site outlives the runtime's use of it.
inline Runtime& AttachRuntime(Deliverable d, platform::ControlSite& site) {
  Runtime& rt = Runtime::ForThread(d);
  rt.SetAppLog(&site.Log());
  rt.SetClock(&site.Loop().clock());
  rt.SetFolder(site.Folder());
  rt.SetEventObserver([&site](const std::string& event_type, const std::string& text) {
    site.EventWritten(event_type, text);
  });
  return rt;
}

// The end of a property setter, once the new value has been tested: when `valid`, stores
// `value`, tells the host that `property` changed and returns true. Otherwise the stored
// value stays as it was, `warning` goes to the application log (error) and becomes a
// "Warning" event, and the result is false. Traps nothing: an error of the notice or of
// the host's notification reaches the caller, as setters let it.
template <typename T>
bool StoreIfValid(Runtime& rt, platform::ControlSite& site, const char* property, bool valid,
                  const T& value, T& stored, const char* warning) {
  if (!valid) {
    rt.Notice(warning, platform::kLogError, kEventWarning);
    return false;
  }
  stored = value;
  site.PropertyChanged(property);
  return true;
}

// The first steps of a teardown, each skipped if it fails: switches `timer1` off, traces
// the entry at level 5, and gives the stop notice to the application log (information)
// and as an "Information" event. The notice is the application title followed by
// ":  Force Shutdown Detected.  Program Stopped." while the control's on/off switch is on
// (`switched_on`), or by " Stopped." otherwise.
inline void StopWithNotice(Runtime& rt, platform::Timer& timer1, bool switched_on) {
  SkipOnError([&] { timer1.SetEnabled(false); });
  SkipOnError([&] { rt.Trace(5, "Entered UserControl_Terminate Sub."); });
  std::string stop_text;
  SkipOnError([&] {
    stop_text = rt.AppTitle() +
                (switched_on ? ":  Force Shutdown Detected.  Program Stopped." : " Stopped.");
  });
  SkipOnError([&] { rt.LogEvent(stop_text, platform::kLogInformation); });
  SkipOnError([&] { rt.WriteLog(stop_text, kEventInformation, 0, 0, 0); });
}

// The last step of a teardown, skipped if it fails: closes and releases the connection.
inline void ReleaseAtTeardown(Runtime& rt) {
  // DBLoaded goes with the connection: left True, the next DB_Close on this thread would
  // close a connection that no longer exists, and DB_Initialize would refuse for good.
  SkipOnError([&] {
    rt.ReleaseConnection();
    rt.DBLoaded = false;
  });
}

}  // namespace shared

#endif  // SHARED_CONTROL_RUNTIME_H_
