#include "web/view/templates.h"

#include <kainjow/mustache.hpp>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "web/view/embedded_assets.h"

namespace web::view {
namespace {

namespace mustache = kainjow::mustache;

mustache::data Convert(const Data& d) {
  switch (d.kind()) {
    case Data::Kind::kText:
      return mustache::data(d.text());
    case Data::Kind::kTrue:
      return mustache::data(true);
    case Data::Kind::kFalse:
      return mustache::data(false);
    case Data::Kind::kList: {
      mustache::data list(mustache::data::type::list);
      // kainjow's push_back copies the whole subtree; the list it hands out read-only is a
      // vector of its own on the heap, so moving the items in is safe and keeps a page of a
      // thousand devices from being copied once per level of nesting.
      auto& items = const_cast<mustache::list&>(list.list_value());
      items.reserve(d.items().size());
      for (const Data& item : d.items()) items.push_back(Convert(item));
      return list;
    }
    case Data::Kind::kObject:
      break;
  }
  mustache::data object;
  for (const auto& [key, value] : d.fields()) object[key] = Convert(value);
  return object;
}

// "overview" is templates/overview.mustache; a page of its own folder names its template by
// path: "pages/report_page/report_page".
std::string TemplateAssetName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name) + ".mustache";
  return "templates/" + std::string(name) + ".mustache";
}

// The parsed templates of the calling thread: kainjow's renderer keeps state while it
// renders, so one parsed template is never shared between threads.
mustache::mustache& Parsed(std::string_view name) {
  thread_local std::unordered_map<std::string, std::unique_ptr<mustache::mustache>> cache;
  const std::string key(name);
  auto it = cache.find(key);
  if (it != cache.end()) return *it->second;
  const Asset* asset = FindAsset(TemplateAssetName(name));
  if (asset == nullptr) throw std::runtime_error("no template " + key);
  auto parsed = std::make_unique<mustache::mustache>(std::string(asset->data));
  if (!parsed->is_valid())
    throw std::runtime_error("template " + key + ": " + parsed->error_message());
  return *cache.emplace(key, std::move(parsed)).first->second;
}

}  // namespace

const Data* Data::Find(const std::string& key) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const Asset* FindAsset(std::string_view name) {
  for (const Asset& a : Assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

const std::vector<Asset>& Assets() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    for (const EmbeddedFile& f : EmbeddedFiles()) {
      std::string_view type = "application/octet-stream";
      if (f.name.ends_with(".css")) type = "text/css; charset=utf-8";
      if (f.name.ends_with(".js")) type = "text/javascript; charset=utf-8";
      if (f.name.ends_with(".svg")) type = "image/svg+xml";
      if (f.name.ends_with(".mustache")) type = "text/plain; charset=utf-8";
      out.push_back({f.name, type, f.data});
    }
    return out;
  }();
  return assets;
}

namespace {

std::string RenderConverted(std::string_view name, mustache::data root) {
  mustache::mustache& t = Parsed(name);
  // Partials are the templates whose names start with "_": {{> _smtp_fields}}.
  for (const Asset& a : Assets()) {
    if (!a.name.starts_with("templates/_")) continue;
    std::string_view key = a.name.substr(10);
    key.remove_suffix(std::string_view(".mustache").size());
    root[std::string(key)] = mustache::data(std::string(a.data));
  }
  std::string out;
  t.render(root, [&out](const std::string& piece) { out += piece; });
  if (!t.is_valid()) {
    throw std::runtime_error("template " + std::string(name) + ": " + t.error_message());
  }
  return out;
}

}  // namespace

std::string Render(std::string_view name, const Data& data) {
  return RenderConverted(name, Convert(data));
}

std::string Render(std::string_view name, Data&& data) {
  mustache::data root = Convert(data);
  data = Data();
  return RenderConverted(name, std::move(root));
}

std::vector<std::string> CheckTemplates() {
  std::vector<std::string> problems;
  for (const Asset& a : Assets()) {
    if (!a.name.ends_with(".mustache")) continue;
    mustache::mustache t{std::string(a.data)};
    if (!t.is_valid()) problems.push_back(std::string(a.name) + ": " + t.error_message());
  }
  return problems;
}

std::string EscapeHtml(std::string_view text) { return mustache::html_escape(std::string(text)); }

}  // namespace web::view
