// Lets one control of a wchost have a database file to itself for a moment. The monitor
// control's compaction replaces the file, and refuses to while another connection holds it;
// in the shipped service the mail control of the same wchost always holds it. So the host
// asks the other controls to close their connections to the file first and to open them
// again afterwards, each through its own members and with its usual notices.
//
// Thread safety: Add() before any control starts; Around() on a control's own thread.
#ifndef HOST_FILE_RELEASE_H_
#define HOST_FILE_RELEASE_H_

#include <functional>
#include <string>
#include <vector>

#include "host/hosted_control.h"
#include "platform/loop/message_loop.h"

namespace host {

class FileRelease {
 public:
  // REQUIRES: `control` outlives this object.
  void Add(HostedControl* control) { controls_.push_back(control); }

  // Asks every control of the host to close its connection to `path` (one in the middle of
  // a run does so once the run has ended) and waits until each has closed it or said it
  // holds none, dispatching `loop` meanwhile, so that the caller's events and requests still
  // run. Then runs `body`, and finally asks the controls that closed their connection to
  // open it again, without waiting for them. A stop of the host (`loop` asked to quit) ends
  // the wait early: `body` runs all the same and meets whatever is still open.
  void Around(const std::string& path, platform::MessageLoop& loop,
              const std::function<void()>& body);

 private:
  std::vector<HostedControl*> controls_;
};

}  // namespace host

#endif  // HOST_FILE_RELEASE_H_
