// The pages' templates, stylesheet and script, compiled into the program (no page loads
// anything from another host, and a deployment is one file), and the one way HTML is made:
// a logic-less template (kainjow mustache) filled from a Data tree, escaping every
// {{value}} for HTML.
//
// Thread safety: every function may be called from any thread. Each thread keeps its own
// parsed copy of a template, so rendering takes no lock.
#ifndef WEB_VIEW_TEMPLATES_H_
#define WEB_VIEW_TEMPLATES_H_

#include <string>
#include <string_view>
#include <vector>

#include "web/view/data.h"

namespace web::view {

// A file compiled into the program: "static/style.css", "templates/overview.mustache".
struct Asset {
  std::string_view name;
  std::string_view content_type;
  std::string_view data;
};

// The asset of that name, or nullptr.
const Asset* FindAsset(std::string_view name);
// Every asset, in name order.
const std::vector<Asset>& Assets();

// Renders templates/<name>.mustache with `data` (a name with a folder, such as
// "pages/report_page/report_page", is that path's .mustache). The templates whose names start with "_"
// are partials that every template may include ({{> _name}}). Raises std::runtime_error for a
// template that does not exist or does not parse (CheckTemplates finds those at start-up).
std::string Render(std::string_view name, const Data& data);
// The same, releasing `data` before the template is filled (a page of thousands of rows then
// does not hold its data twice).
std::string Render(std::string_view name, Data&& data);

// The problems of the compiled-in templates, one text each ("overview: unclosed section");
// empty when every template parses.
std::vector<std::string> CheckTemplates();

// Escapes text for an HTML text node or a quoted attribute value, exactly as the templates
// do: & < > " and '.
std::string EscapeHtml(std::string_view text);

}  // namespace web::view

#endif  // WEB_VIEW_TEMPLATES_H_
