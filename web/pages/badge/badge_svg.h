// Badges as small SVG images in the shields style: a grey label and a coloured value side
// by side, each as wide as its text, for embedding in a wiki or a README.
//
// Thread safety: pure functions.
#ifndef WEB_PAGES_BADGE_BADGE_SVG_H_
#define WEB_PAGES_BADGE_BADGE_SVG_H_

#include <string>

namespace web::pages {

enum class BadgeStyle { kFlat, kFlatSquare };

struct BadgeText {
  std::string label;
  std::string value;
  std::string color;  // "#4c1": a colour of this program, never the request's
};

// The width in pixels that `text` takes in the badge's font (11 px Verdana), estimated per
// character as the shields badges do.
int TextWidth(const std::string& text);

// The SVG document of the badge; its texts are escaped.
std::string BadgeSvg(const BadgeText& badge, BadgeStyle style);

}  // namespace web::pages

#endif  // WEB_PAGES_BADGE_BADGE_SVG_H_
