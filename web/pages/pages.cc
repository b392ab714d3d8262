/*
 * Fills the router with the site's pages, tying an HTTP method and a path pattern to the handler
 * that answers it. Pages with a form register GET and POST on the same path, in keeping with forms
 * that post to the page showing them. The configuration, status page, badge, notification, hook
 * queue and audit areas add their own routes to the same router through their own functions.
 */
#include "web/pages/pages.h"

#include "web/pages/audit/audit.h"
#include "web/pages/badge/badge.h"
#include "web/pages/ack_page.h"
#include "web/pages/config_page.h"
#include "web/pages/control_page/control_page.h"
#include "web/pages/device_page.h"
#include "web/pages/events_page.h"
#include "web/pages/map_page/map_page.h"
#include "web/pages/maintenance_page.h"
#include "web/pages/hook_queue/hook_queue.h"
#include "web/pages/notifications/notifications.h"
#include "web/pages/overview_page.h"
#include "web/pages/queue_page/queue_page.h"
#include "web/pages/report_page/report_page.h"
#include "web/pages/status_config/status_config.h"
#include "web/pages/status_page/status_page.h"

namespace web::pages {

void AddPageRoutes(PageRouter& routes) {
  routes.Add("GET", "/", OverviewPage);
  // The name inside the braces matters: NoSuchId looks the segment up as "id" when it words its
  // message.
  routes.Add("GET", "/device/{id}", DevicePage);
  routes.Add("POST", "/device/{id}", DevicePost);
  routes.Add("GET", "/port/{id}/ack", AckPage);
  routes.Add("POST", "/port/{id}/ack", AckPost);
  // Registered for POST alone, so following a plain link does not reach UnackPost.
  routes.Add("POST", "/port/{id}/unack", UnackPost);
  routes.Add("GET", "/maintenance", MaintenancePage);
  routes.Add("POST", "/maintenance", MaintenancePost);
  routes.Add("GET", "/maintenance/{id}", MaintenanceEditPage);
  routes.Add("POST", "/maintenance/{id}", MaintenanceEditPost);
  routes.Add("GET", "/maintenance/{id}/delete", MaintenanceDeletePage);
  routes.Add("POST", "/maintenance/{id}/delete", MaintenanceDeletePost);
  routes.Add("GET", "/events", EventsPage);
  routes.Add("GET", "/queue", QueuePage);
  routes.Add("POST", "/queue", QueuePost);
  routes.Add("GET", "/report", ReportPage);
  routes.Add("GET", "/map", MapPage);
  routes.Add("GET", "/control", ControlPage);
  routes.Add("POST", "/control", ControlPost);
  AddConfigRoutes(routes);
  AddStatusConfigRoutes(routes);
  AddStatusPageRoutes(routes);
  AddBadgeRoutes(routes);
  AddNotificationRoutes(routes);
  AddHookQueueRoutes(routes);
  AddAuditRoutes(routes);
}

}  // namespace web::pages
