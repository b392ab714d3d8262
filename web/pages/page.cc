/*
 * Turns what a handler gathered into an HTML response. The body template is rendered first, with
 * the request's form token and permissions added to its data, and the finished text then replaces
 * a marker in the separately rendered layout. The error, not-found and confirmation helpers all
 * end in the RenderPage that takes a PageView. Messages cross a redirect as one string: Redirect
 * encodes the kind and text into next_flash, and RenderPage decodes what it finds in flash.
 */
#include "web/pages/page.h"

#include <charconv>
#include <cstring>

#include "web/view/templates.h"

namespace web::pages {
namespace {

// Stands for the page's part in the layout; no text from the database or a template holds
// these control characters.
constexpr const char* kContentMark = "\x01\x02content\x02\x01";
// Marks a stored message's kind; no message text starts with this control character.
constexpr char kFlashKindMark = '\x1e';

}  // namespace

// Read-only mode overrides the role: can_change and can_operate are then false even for an admin.
std::string RenderContent(const PageContext& ctx, const std::string& body_template,
                          view::Data data) {
  data.Set("csrf_token", ctx.csrf_token);
  data.Set("read_only", ctx.read_only);
  data.Set("can_change", !ctx.read_only && auth::Allows(ctx.role, auth::Role::kAdmin));
  data.Set("can_operate", !ctx.read_only && auth::Allows(ctx.role, auth::Role::kOperator));
  data.Set("has_control", ctx.control != nullptr);
  return view::Render(body_template, std::move(data));
}

http::Response RenderPage(const PageContext& ctx, PageView view) {
  // Either branch moves out of `view`, so its content or data must not be read below; the status,
  // title, nav and refresh_s are still intact.
  const std::string content = view.content
                                  ? std::move(*view.content)
                                  : RenderContent(ctx, view.body_template, std::move(view.data));

  http::Response r;
  r.status = view.status;
  // A refresh returns before the layout is built, so it carries the page's status but no flash
  // message and no summary of refused fields.
  const std::string* part = ctx.request.FindHeader("X-Wcweb-Part");
  if (part != nullptr && *part == "content") {
    r.body = content;
    return r;
  }
  view::Data layout;
  layout.Set("title", view.title);
  // The page's part goes in after the layout is drawn: a page of thousands of rows is then
  // not copied through the template engine a second time.
  layout.Set("content", kContentMark);
  layout.Set("nav_overview", view.nav == Nav::kOverview);
  layout.Set("nav_events", view.nav == Nav::kEvents);
  layout.Set("nav_queue", view.nav == Nav::kQueue);
  layout.Set("nav_config", view.nav == Nav::kConfig);
  layout.Set("nav_control", view.nav == Nav::kControl);
  layout.Set("nav_report", view.nav == Nav::kReport);
  layout.Set("nav_map", view.nav == Nav::kMap);
  layout.Set("has_control", ctx.control != nullptr);
  layout.Set("user", ctx.user);
  layout.Set("logins", ctx.logins && !ctx.user.empty());
  layout.Set("csrf_token", ctx.csrf_token);
  layout.Set("read_only", ctx.read_only);
  // This follows the role alone, so unlike can_change it stays true for an admin in read-only
  // mode.
  layout.Set("is_admin", auth::Allows(ctx.role, auth::Role::kAdmin));
  layout.Set("role", auth::RoleName(ctx.role));
  if (!ctx.flash.empty()) {
    std::string text;
    const MessageKind kind = DecodeFlash(ctx.flash, &text);
    layout.Set("flash", text);
    layout.Set("flash_kind", MessageKindName(kind));
  }
  if (!ctx.refused.empty()) {
    view::Data items = view::Data::List();
    for (const Refusal& f : ctx.refused) {
      view::Data item;
      item.Set("id", f.id);
      item.Set("label", f.label);
      item.Set("reason", f.reason);
      items.Push(std::move(item));
    }
    layout.Set("refused_count", std::to_string(ctx.refused.size()));
    layout.Set("refused", std::move(items));
    layout.Set("has_refused", true);
  }
  if (view.refresh_s > 0) layout.Set("refresh", std::to_string(view.refresh_s));
  r.body = view::Render("layout", std::move(layout));
  // The content goes in exactly as rendered, with no further escaping. Without a mark in the
  // output, the layout is sent as it is.
  const size_t mark = r.body.find(kContentMark);
  if (mark != std::string::npos) r.body.replace(mark, std::strlen(kContentMark), content);
  return r;
}

http::Response RenderPage(const PageContext& ctx, int status, std::string title, Nav nav,
                          std::string body_template, view::Data data, int refresh_s) {
  PageView v;
  v.status = status;
  v.title = std::move(title);
  v.nav = nav;
  v.body_template = std::move(body_template);
  v.data = std::move(data);
  v.refresh_s = refresh_s;
  return RenderPage(ctx, std::move(v));
}

http::Response ErrorPage(const PageContext& ctx, int status, const std::string& title,
                         const std::string& message) {
  PageView v;
  v.status = status;
  v.title = title;
  // The nav stays kNone, so no navigation entry is marked as current.
  v.body_template = "error";
  v.data.Set("title", title);
  v.data.Set("message", message);
  return RenderPage(ctx, std::move(v));
}

http::Response NotFound(const PageContext& ctx, const std::string& what) {
  return ErrorPage(ctx, 404, "Not found", what);
}

http::Response NoSuchId(const PageContext& ctx, const std::string& what) {
  // With `what` as "device" and the route's id "12", the text is "There is no device 12."
  return NotFound(ctx, "There is no " + what + " " + ctx.request.route.Get("id") + ".");
}

http::Response ConfirmPage(const PageContext& ctx, const std::string& title,
                           const std::string& question,
                           const std::vector<std::string>& consequences, const std::string& back) {
  if (ctx.read_only) {
    return ErrorPage(ctx, 403, "Read-only",
                     "This front end runs read-only: nothing can be deleted here.");
  }
  view::Data d;
  d.Set("title", title);
  d.Set("question", question);
  view::Data list = view::Data::List();
  for (const std::string& c : consequences) list.Push(view::Data(c));
  d.Set("consequences", std::move(list));
  d.Set("action", ctx.request.path);
  d.Set("back", back);
  return RenderPage(ctx, 200, title, Nav::kConfig, "confirm", std::move(d));
}

http::Response Redirect(PageContext& ctx, const std::string& location, std::string flash,
                        MessageKind kind) {
  // An empty text stores an empty string whatever the kind, so an error without text does not
  // become a bare mark.
  ctx.next_flash = flash.empty() ? std::string() : EncodeFlash(kind, std::move(flash));
  return http::Response::Redirect(location);
}

std::string EncodeFlash(MessageKind kind, std::string text) {
  if (kind == MessageKind::kNotice) return text;
  // The braces make a string of two characters, the mark and the kind's letter; parentheses would
  // select the constructor taking a count and a character. A warning "Saved" is stored as seven
  // characters.
  return std::string{kFlashKindMark, kind == MessageKind::kWarning ? 'w' : 'e'} + text;
}

MessageKind DecodeFlash(const std::string& stored, std::string* text) {
  // The size check protects the read of stored[1]; a lone mark is therefore taken as a notice's
  // text. After a mark, every letter but 'w' means an error.
  if (stored.size() >= 2 && stored[0] == kFlashKindMark) {
    *text = stored.substr(2);
    return stored[1] == 'w' ? MessageKind::kWarning : MessageKind::kError;
  }
  *text = stored;
  return MessageKind::kNotice;
}

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return "warning";
    case MessageKind::kError:
      return "error";
    case MessageKind::kNotice:
      break;
  }
  return "notice";
}

std::optional<int32_t> ParseId(const std::string& text) {
  // INT32_MAX, 2147483647, has ten digits, so longer text cannot be valid. Refusing a leading zero
  // rejects "0" and "007", which leaves each id a single spelling.
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so the pointer check is
  // what refuses "12a". It accepts a minus sign, so "-5" falls to v < 1. "9999999999" fits the
  // 64-bit value and fails only the upper limit.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 1 || v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

}  // namespace web::pages
