// The configuration as YAML text (yaml-cpp), and back.
//
// The text is what an operator reviews and keeps under version control: one mapping with
// the lists groups (each with its devices and their ports), templates, smtp_servers,
// webhooks, maintenance and status_pages, every item keyed by its name (config_model.h),
// every list in the order Normalize() gives, optional fields left out when empty. The same
// configuration always gives the same bytes.
//
// Reading is strict: an unknown key, a value of the wrong type, a key or a name given twice
// and a second document are errors that name their line and column. Anchors and aliases
// are refused, so that a small file cannot stand for an unbounded one ("billion laughs");
// nesting deeper than the format needs is refused too.
//
// Thread safety: pure functions.
#ifndef WEB_CONFIG_IO_CONFIG_YAML_H_
#define WEB_CONFIG_IO_CONFIG_YAML_H_

#include <string>
#include <vector>

#include "web/config_io/config_model.h"

namespace web::config_io {

// The largest file ReadConfigYaml takes.
inline constexpr size_t kMaxYamlBytes = 16 * 1024 * 1024;

struct InputError {
  Mark at;
  std::string message;
};
// "line 3, column 7: <message>", or the message alone when it has no place.
std::string ErrorText(const InputError& e);

// REQUIRES: `c` normalized (ReadConfig gives it so).
std::string WriteConfigYaml(const Config& c);

// The configuration in `text`, normalized; with `errors` not empty when it cannot be
// read (the returned value is then not to be used).
Config ReadConfigYaml(const std::string& text, std::vector<InputError>* errors);

}  // namespace web::config_io

#endif  // WEB_CONFIG_IO_CONFIG_YAML_H_
