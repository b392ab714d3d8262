// The files compiled into the program (web/templates/, web/static/), by their path below
// web/. The table is generated at build time by cmake/embed_files.cmake.
#ifndef WEB_VIEW_EMBEDDED_ASSETS_H_
#define WEB_VIEW_EMBEDDED_ASSETS_H_

#include <string_view>
#include <vector>

namespace web::view {

struct EmbeddedFile {
  std::string_view name;  // "templates/overview.mustache"
  std::string_view data;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace web::view

#endif  // WEB_VIEW_EMBEDDED_ASSETS_H_
