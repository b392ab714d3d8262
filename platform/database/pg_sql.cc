#include "platform/database/pg_sql.h"

#include <cctype>
#include <vector>

#include "platform/database/backend.h"

namespace platform::database_internal {
namespace {

bool IsWordStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsWordChar(char c) {
  return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The length of the text quoted with `quote` starting at `i` (the quote itself), where a
// doubled quote stands for one and, when `backslash`, a backslash escapes the next
// character. An unterminated text runs to the end.
size_t QuotedLength(std::string_view s, size_t i, char quote, bool backslash) {
  size_t j = i + 1;
  while (j < s.size()) {
    if (backslash && s[j] == '\\') {
      j += 2;
    } else if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        j += 2;
      } else {
        return j + 1 - i;
      }
    } else {
      ++j;
    }
  }
  return s.size() - i;
}

// The length of a dollar-quoted text ($$...$$ or $tag$...$tag$) at `i`, or 0 when `$` does
// not open one there (a parameter such as $1, or a lone $).
size_t DollarQuotedLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && IsWordStart(s[j])) {
    while (j < s.size() && IsWordChar(s[j]) && s[j] != '$') ++j;
  }
  if (j >= s.size() || s[j] != '$') return 0;
  const std::string_view tag = s.substr(i, j + 1 - i);
  const size_t close = s.find(tag, j + 1);
  if (close == std::string_view::npos) return s.size() - i;
  return close + tag.size() - i;
}

// The length of a comment at `i` ("-- ..." to the end of the line, or a /* */ comment,
// which nests in PostgreSQL), or 0.
size_t CommentLength(std::string_view s, size_t i) {
  if (s.compare(i, 2, "--") == 0) {
    const size_t end = s.find('\n', i);
    return (end == std::string_view::npos ? s.size() : end) - i;
  }
  if (s.compare(i, 2, "/*") != 0) return 0;
  int depth = 0;
  size_t j = i;
  while (j < s.size()) {
    if (s.compare(j, 2, "/*") == 0) {
      ++depth;
      j += 2;
    } else if (s.compare(j, 2, "*/") == 0) {
      j += 2;
      if (--depth == 0) return j - i;
    } else {
      ++j;
    }
  }
  return s.size() - i;
}

// Words that end the items of an ORDER BY at their level.
bool EndsOrderBy(const std::string& w) {
  static const char* const kWords[] = {"limit",  "offset", "for",  "fetch", "union",  "intersect",
                                       "except", "window", "rows", "range", "groups", "returning"};
  for (const char* k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// The output so far and the places in it that are still to be written into.
class Translation {
 public:
  std::string out;
  size_t last_end = 0;  // end of the last token that is not a comment or a semicolon

  // One parenthesised level of the statement and its ORDER BY list, if one is being read.
  struct Level {
    bool after_order = false;  // the last word was ORDER
    bool in_list = false;
    bool item_started = false;
    bool item_nulls = false;
    bool item_desc = false;
    size_t item_end = 0;
  };
  std::vector<Level> levels{Level{}};

  // A token that counts: the ORDER BY item being read, if any, now ends after it.
  void Significant(std::string_view text, bool part_of_item = true) {
    out.append(text);
    last_end = out.size();
    Level& l = levels.back();
    if (l.in_list && part_of_item) {
      l.item_started = true;
      l.item_end = out.size();
    }
  }

  void CloseItem(Level& l) {
    if (l.in_list && l.item_started && !l.item_nulls) {
      Insert(l.item_end, l.item_desc ? " NULLS LAST" : " NULLS FIRST");
    }
    l.item_started = l.item_nulls = l.item_desc = false;
  }

  void EndList(Level& l) {
    CloseItem(l);
    l.in_list = false;
  }

  void Insert(size_t at, std::string_view text) {
    out.insert(at, text);
    if (last_end >= at) last_end += text.size();
    for (Level& l : levels) {
      if (l.item_end > at) l.item_end += text.size();
    }
  }

  void Word(const std::string& word) {
    const std::string w = Fold(word);
    Level& l = levels.back();
    if (l.in_list) {
      if (EndsOrderBy(w)) {
        EndList(l);
      } else if (w == "nulls") {
        l.item_nulls = true;
      } else {
        l.item_desc = w == "desc";
      }
    }
    if (w == "by" && l.after_order) {
      Significant(word, false);
      EndList(l);
      l.in_list = true;
      l.after_order = false;
      return;
    }
    l.after_order = w == "order";
    Significant(word);
  }
};

}  // namespace

std::optional<std::string> TranslateForPostgres(std::string_view sql, bool for_update,
                                                PgStatement* out) {
  Translation t;
  int params = 0;
  int next = 0;
  bool any = false;
  bool ended = false;  // a semicolon at the outer level was read
  bool first_is_select = false;
  size_t after_select = std::string::npos;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      t.out += c;
      ++i;
      continue;
    }
    if (const size_t n = CommentLength(sql, i)) {
      t.out.append(sql.substr(i, n));
      i += n;
      continue;
    }
    if (c == ';' && t.levels.size() == 1) {
      t.EndList(t.levels.back());
      ended = true;
      ++i;
      continue;
    }
    if (ended) return "only one statement can be run at a time";
    const bool first = !any;
    any = true;
    size_t n = 0;
    if (c == '\'') {
      n = QuotedLength(sql, i, '\'', false);
    } else if (c == '"') {
      n = QuotedLength(sql, i, '"', false);
    } else if ((c == 'E' || c == 'e') && i + 1 < sql.size() && sql[i + 1] == '\'') {
      n = 1 + QuotedLength(sql, i + 1, '\'', true);
    } else if (c == '$') {
      n = DollarQuotedLength(sql, i);
    }
    if (n > 0) {
      t.Significant(sql.substr(i, n));
      i += n;
      continue;
    }
    if (c == '?') {
      size_t j = i + 1;
      int number = 0;
      while (j < sql.size() && IsDigit(sql[j])) number = number * 10 + (sql[j++] - '0');
      if (j == i + 1) number = ++next;
      if (number > params) params = number;
      t.Significant("$" + std::to_string(number));
      i = j;
      continue;
    }
    if (IsWordStart(c)) {
      size_t j = i;
      while (j < sql.size() && IsWordChar(sql[j])) ++j;
      std::string word(sql.substr(i, j - i));
      // SQLite's key of a row; a row's ctid names it as long as it is not updated, and
      // orders rows as a scan of the table returns them.
      if (Fold(word) == "rowid") word = "ctid";
      if (first) {
        first_is_select = Fold(word) == "select";
        t.Word(word);
        after_select = t.out.size();
      } else {
        t.Word(word);
      }
      i = j;
      continue;
    }
    if (c == '(') {
      t.Significant("(");
      t.levels.back().after_order = false;
      t.levels.emplace_back();
    } else if (c == ')') {
      t.EndList(t.levels.back());
      if (t.levels.size() > 1) t.levels.pop_back();
      t.Significant(")");
    } else if (c == ',' && t.levels.back().in_list) {
      t.CloseItem(t.levels.back());
      t.Significant(",", false);
    } else {
      t.levels.back().after_order = false;
      t.Significant(std::string_view(&sql[i], 1));
    }
    ++i;
  }
  while (!t.levels.empty()) {
    t.EndList(t.levels.back());
    t.levels.pop_back();
  }
  if (!any) return "no statement to run";
  std::string text = t.out.substr(0, t.last_end);
  if (for_update) {
    if (!first_is_select) return "an updating result set needs a SELECT statement";
    text.insert(after_select, " ctid,");
    text += " FOR UPDATE";
  }
  out->text = std::move(text);
  out->params = params;
  return std::nullopt;
}

}  // namespace platform::database_internal
