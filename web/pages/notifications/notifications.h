// The Notifications part of the configuration. "/config/notifications" lists the webhooks
// with a form to add one, and for each mail template the hooks its mails also go to;
// "/config/hook/<id>" edits a hook, sends it a test message and shows the receiver's answer
// ("/config/hook/<id>/test"), and deletes it after asking ("/config/hook/<id>/delete").
//
// A template refused at save is shown again with the reason: a json template is filled with
// sample values that need escaping and must then be valid JSON. A hook's secret is never
// shown; the form only replaces or removes it.
#ifndef WEB_PAGES_NOTIFICATIONS_NOTIFICATIONS_H_
#define WEB_PAGES_NOTIFICATIONS_NOTIFICATIONS_H_

#include "web/pages/form_check.h"
#include "web/pages/notifications/notifications_queries.h"
#include "web/pages/page.h"

namespace web::pages {

// The fields of the hook form (Hook_Label, Hook_URL, Hook_Kind, Hook_Template, Hook_Secret,
// Hook_Timeout, Hook_Status; Remove_Secret when editing), checked; `editing` lets an empty
// secret keep the stored one.
HookInput CheckHook(FormCheck& f, bool editing);

void AddNotificationRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_NOTIFICATIONS_NOTIFICATIONS_H_
