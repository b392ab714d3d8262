#include "web/pages/badge/badge_svg.h"

#include <string_view>

#include "web/view/data.h"
#include "web/view/templates.h"

namespace web::pages {
namespace {

constexpr int kPadding = 10;  // 5 px each side of a text

// Tenths of a pixel per character of Verdana at 11 px, in classes of similar width.
int CharWidthTenths(unsigned char c) {
  struct WidthClass {
    std::string_view chars;
    int tenths;
  };
  static constexpr WidthClass kClasses[] = {{"ijl!'.,:;|", 35}, {"frt()[]-/", 47}, {" ", 39},
                                            {"mw", 98},         {"MW", 110},       {"%", 120}};
  if (c >= 0x80) return 75;  // a byte of a character beyond ASCII: most are wide letters
  for (const WidthClass& w : kClasses) {
    if (w.chars.find(static_cast<char>(c)) != std::string_view::npos) return w.tenths;
  }
  if (c >= 'A' && c <= 'Z') return 75;
  if (c >= '0' && c <= '9') return 70;
  return 65;
}

}  // namespace

int TextWidth(const std::string& text) {
  int tenths = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A UTF-8 sequence counts once, by its lead byte.
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;
    tenths += CharWidthTenths(c);
  }
  return (tenths + 9) / 10;
}

std::string BadgeSvg(const BadgeText& badge, BadgeStyle style) {
  const int label_w = TextWidth(badge.label) + kPadding;
  const int value_w = TextWidth(badge.value) + kPadding;
  view::Data d;
  d.Set("label", badge.label);
  d.Set("value", badge.value);
  d.Set("color", badge.color);
  d.SetNumber("width", label_w + value_w);
  d.SetNumber("label_w", label_w);
  d.SetNumber("value_w", value_w);
  // Text positions in tenths of a pixel, drawn at scale(.1) as the shields badges are, so
  // that a half-pixel centre stays exact.
  d.SetNumber("label_x", label_w * 5);
  d.SetNumber("value_x", label_w * 10 + value_w * 5);
  d.SetNumber("label_len", (label_w - kPadding) * 10);
  d.SetNumber("value_len", (value_w - kPadding) * 10);
  d.Set("rounded", style == BadgeStyle::kFlat);
  return view::Render("pages/badge/badge", std::move(d));
}

}  // namespace web::pages
