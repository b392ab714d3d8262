// The controls themselves ("/control"), through wchost's control socket: monitoring and
// mail sending on and off, the maintenance functions (ResetCounters, ClearEventLog,
// ClearPortLog, ClearSMTPQueue, DB_Compact) each with the control's own answer, the
// controls' properties with their ranges, and a test mail through the real queue.
//
// The properties shown come from one table (ControlProperties), so a control that gains a
// property gains a row there and nothing else.
#ifndef WEB_PAGES_CONTROL_PAGE_CONTROL_PAGE_H_
#define WEB_PAGES_CONTROL_PAGE_CONTROL_PAGE_H_

#include <cstdint>
#include <vector>

#include "web/auth/roles.h"
#include "web/http/response.h"
#include "web/pages/page.h"

namespace web::pages {

struct ControlProperty {
  const char* control;  // "monitor" or "mail"
  const char* name;     // the member's name, as the socket takes it
  const char* meaning;  // for the operator
  const char* unit;     // "min", "ms", ... or ""
  int32_t min, max;     // the range the control's setter accepts
};

// Every settable numeric property of both controls, in the order the page shows them.
const std::vector<ControlProperty>& ControlProperties();

// A settable text property, shown after the numeric ones. The page sends what the operator
// typed; the control tests it and its refusal comes back as its notice.
struct ControlTextProperty {
  const char* control;
  const char* name;
  const char* meaning;
  const char* accepts;  // for the operator, in place of a range
};
const std::vector<ControlTextProperty>& ControlTextProperties();

struct ControlAction {
  const char* control;
  const char* member;  // a function without arguments
  const char* button;  // the button's text
  const char* asks;    // the question asked first; nullptr: none
};
const std::vector<ControlAction>& ControlActions();

// The role a POST to /control needs: an operator switches monitoring and mail sending and
// queues test mails; every other property and the maintenance functions are an admin's.
auth::Role ControlPostRole(const http::Params& form);

http::Response ControlPage(PageContext& ctx);
http::Response ControlPost(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_CONTROL_PAGE_CONTROL_PAGE_H_
