// What a page hands to its template: a tree of texts, Booleans, lists and objects, the
// shape logic-less templates read. Numbers are texts formatted by the page, so the template
// never decides how a number looks.
//
// Every text is escaped for HTML where the template inserts it with {{name}}; the templates
// of this program use the unescaped {{{name}}} only for markup the program built itself.
//
// Thread safety: a value.
#ifndef WEB_VIEW_DATA_H_
#define WEB_VIEW_DATA_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace web::view {

class Data {
 public:
  enum class Kind { kObject, kList, kText, kTrue, kFalse };

  Data() = default;                                                       // an empty object
  Data(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}  // NOLINT
  Data(const char* text) : kind_(Kind::kText), text_(text) {}             // NOLINT
  Data(bool b) : kind_(b ? Kind::kTrue : Kind::kFalse) {}                 // NOLINT
  Data(int) = delete;  // format numbers into text first
  static Data List() {
    Data d;
    d.kind_ = Kind::kList;
    return d;
  }

  // Objects: sets a field (a later Set of the same key wins). Returns *this for chaining.
  Data& Set(std::string key, Data value) {
    fields_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Data& SetNumber(std::string key, int64_t n) { return Set(std::move(key), std::to_string(n)); }
  // Lists: appends an item.
  void Push(Data value) { items_.push_back(std::move(value)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<std::pair<std::string, Data>>& fields() const { return fields_; }
  const std::vector<Data>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  // The field `key` of an object, or nullptr.
  const Data* Find(const std::string& key) const;

 private:
  Kind kind_ = Kind::kObject;
  std::string text_;
  std::vector<std::pair<std::string, Data>> fields_;
  std::vector<Data> items_;
};

}  // namespace web::view

#endif  // WEB_VIEW_DATA_H_
