/*
 * Runs tables of inputs through the mail text functions and compares each result with a fixed
 * text, or decodes it and compares that with the input. The decoders and the line splitter below
 * work backwards from the finished text, so an encoder is free to choose where it breaks lines as
 * long as the limits hold and nothing is lost. Refusal tests also check that the caller's output
 * keeps its old value. The cases do not depend on one another, but the date test changes the time
 * zone of the whole process and has to put it back.
 */
#include "platform/smtp/smtp_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace platform {
namespace {

// Splits at CRLF pairs only; a lone CR or LF stays inside its line. A final CRLF ends the last
// line and does not start an empty one: "a\r\n\r\nb\r\n" gives "a", "" and "b". Empty text gives
// no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    // Text without a final CRLF still yields its last piece; pos then lands two past the end,
    // which stops the loop.
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

// Collects six bits per digit and gives out a byte as soon as eight are waiting. For "T3Bz" the
// digits are 19, 55, 1 and 51: after two of them 12 bits hold 1271, and 1271 >> 4 is 79, "O", with
// four bits left for the next byte. The input must hold base64 digits and padding only, since
// find() returns npos for other characters; callers match it against a pattern first.
std::string DecodeBase64(const std::string& in) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // The oldest bits fall off the top of the unsigned accumulator. They belong to bytes already
    // written, because at most 12 bits are pending at a time.
    acc = (acc << 6) | static_cast<uint32_t>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Undoes both uses of "=": a soft line break is dropped, and two hex digits become one byte, so
// "=3D" gives 61, "=". Hard line breaks are copied like other characters, which lets the result be
// compared with the canonical body. An "=" followed by neither form makes std::stoi throw or
// changes the text, and the test fails.
std::string DecodeQuotedPrintable(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (in.compare(i + 1, 2, "\r\n") == 0) {
      // Skips two characters here and the third in the loop's own increment.
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(ParseMailAddressTest, AcceptsPlainAddresses) {
  const struct {
    const char* text;
    const char* bare;
  } cases[] = {
      {"ops@example.com", "ops@example.com"},
      {"  ops@example.com\t", "ops@example.com"},
      {"<ops@example.com>", "ops@example.com"},
      {" <first.last+tag@mail.example-host.org> ", "first.last+tag@mail.example-host.org"},
      {"o'brien@example.com", "o'brien@example.com"},
      {"ops@localhost", "ops@localhost"},
      {"ops@[192.0.2.1]", "ops@[192.0.2.1]"},
      {"ops@[IPv6:2001:db8::1]", "ops@[IPv6:2001:db8::1]"},
  };
  for (const auto& c : cases) {
    std::string bare;
    EXPECT_TRUE(ParseMailAddress(c.text, &bare)) << c.text;
    EXPECT_EQ(bare, c.bare) << c.text;
  }
}

TEST(ParseMailAddressTest, RefusesWhatIsNotAnAddress) {
  const char* cases[] = {
      "",
      "   ",
      "ops",
      "@example.com",
      "ops@",
      "ops@@example.com",
      "a b@example.com",
      "ops@exa mple.com",
      "ops@example.com\r\nRCPT TO:<evil@example.net>",
      "ops@example.com\n",
      "ops\r@example.com",
      "<ops@example.com",
      "ops@example.com>",
      "<<ops@example.com>>",
      "ops@<example.com>",
      "Ops Team <ops@example.com>",
      "\"ops team\"@example.com",
      "ops,noc@example.com",
      "ops;noc@example.com",
      "ops(x)@example.com",
      "ops@exa_mple.com",
      "ops@example..com",
      "ops@.example.com",
      "ops@example.com.",
      "ops@[192.0.2.1",
      "ops@[192.0.2 .1]",
      "ops@ex\xc3\xa4mple.com",
      "\xc3\xb6ps@example.com",
      "ops@example.com\x01",
  };
  for (const char* c : cases) {
    // A marked value shows whether a refusal wrote to the output. An empty string could not tell
    // "left alone" from "cleared".
    std::string bare = "untouched";
    EXPECT_FALSE(ParseMailAddress(c, &bare)) << c;
    EXPECT_EQ(bare, "untouched") << c;
  }
  std::string bare;
  // Here only the length is at fault: 250 letters and the 12 characters of "@example.com" make
  // 262, in a form that is accepted when shorter.
  EXPECT_FALSE(ParseMailAddress(std::string(250, 'a') + "@example.com", &bare)) << "too long";
}

// How each accepted form reads (address for the envelope, name as a reader shows it) and
// how it is written into a header again.
TEST(ParseMailboxTest, AcceptsNameAddrFormsAndWritesThemSafely) {
  // The header column often differs from the text column, since the output is built from the
  // parsed name and not from the input. A name with a dot is read without quotes but written with
  // them, needless escapes vanish ("\a\b" becomes ab), and an empty quoted name leaves the bare
  // address.
  const struct {
    const char* text;
    const char* address;
    const char* name;
    const char* header;
  } cases[] = {
      {"ops@example.com", "ops@example.com", "", "ops@example.com"},
      {" <ops@example.com> ", "ops@example.com", "", "ops@example.com"},
      {"Network Ops <ops@example.com>", "ops@example.com", "Network Ops",
       "Network Ops <ops@example.com>"},
      {"  Network \t  Ops\t<ops@example.com>  ", "ops@example.com", "Network Ops",
       "Network Ops <ops@example.com>"},
      {"Ops<ops@example.com>", "ops@example.com", "Ops", "Ops <ops@example.com>"},
      {"Ops < ops@example.com >", "ops@example.com", "Ops", "Ops <ops@example.com>"},
      {"Ops <ops@[192.0.2.1]>", "ops@[192.0.2.1]", "Ops", "Ops <ops@[192.0.2.1]>"},
      {R"("Ops, Team" <ops@example.com>)", "ops@example.com", "Ops, Team",
       R"("Ops, Team" <ops@example.com>)"},
      {R"("Ops; Team <2>" <ops@example.com>)", "ops@example.com", "Ops; Team <2>",
       R"("Ops; Team <2>" <ops@example.com>)"},
      {"J. Smith <j@example.org>", "j@example.org", "J. Smith", R"("J. Smith" <j@example.org>)"},
      {R"("say \"hi\" \\ bye" <hi@example.com>)", "hi@example.com", R"(say "hi" \ bye)",
       R"("say \"hi\" \\ bye" <hi@example.com>)"},
      {R"("\a\b" <ab@example.com>)", "ab@example.com", "ab", "ab <ab@example.com>"},
      {R"("  spaced  " <s@example.com>)", "s@example.com", "  spaced  ",
       R"("  spaced  " <s@example.com>)"},
      {R"(Ops "Night  Shift" <n@example.com>)", "n@example.com", "Ops Night  Shift",
       R"("Ops Night  Shift" <n@example.com>)"},
      {R"("" <e@example.com>)", "e@example.com", "", "e@example.com"},
      {"O'Brien+Co <ob@example.com>", "ob@example.com", "O'Brien+Co",
       "O'Brien+Co <ob@example.com>"},
      {"J\xc3\xb6rg M\xc3\xbcller <joerg@example.de>", "joerg@example.de",
       "J\xc3\xb6rg M\xc3\xbcller", "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <joerg@example.de>"},
      {"\"M\xc3\xbcller, J\xc3\xb6rg\" <joerg@example.de>", "joerg@example.de",
       "M\xc3\xbcller, J\xc3\xb6rg", "=?UTF-8?B?TcO8bGxlciwgSsO2cmc=?= <joerg@example.de>"},
      // Text that only looks encoded is a name like any other, and must read back as such.
      {"=?UTF-8?B?T3Bz?= <ops@example.com>", "ops@example.com",
       "=?UTF-8?B?T3Bz?=", "=?UTF-8?B?PT9VVEYtOD9CP1QzQno/PQ==?= <ops@example.com>"},
      {"\"Ops\tNight\" <ops@example.com>", "ops@example.com", "Ops\tNight",
       "=?UTF-8?B?T3BzCU5pZ2h0?= <ops@example.com>"},
  };
  for (const auto& c : cases) {
    Mailbox mailbox;
    // Stops the test at the first refused case, as comparing the fields of a mailbox that was
    // never filled would only add noise.
    ASSERT_TRUE(ParseMailbox(c.text, &mailbox)) << c.text;
    EXPECT_EQ(mailbox.address, c.address) << c.text;
    EXPECT_EQ(mailbox.display_name, c.name) << c.text;
    EXPECT_EQ(FormatMailbox(mailbox), c.header) << c.text;
  }
}

TEST(ParseMailboxTest, RefusesMalformedMailboxes) {
  const char* cases[] = {
      // line breaks and other controls, wherever they are
      "Ops\r\nBcc: evil@example.net <ops@example.com>",
      "Ops\n <ops@example.com>",
      "\"Ops\r\nBcc: evil@example.net\" <ops@example.com>",
      "\"Ops\\\r\n\" <ops@example.com>",
      "Ops <ops@example.com\r\n>",
      "Ops <ops@example.com>\r\n",
      "Ops\x01 <ops@example.com>",
      "\"Ops\x7f\" <ops@example.com>",
      // brackets that do not balance, or more than one address
      "Ops <ops@example.com",
      "Ops ops@example.com>",
      "Ops <ops@example.com>>",
      "<<ops@example.com>>",
      "Ops <<ops@example.com>",
      "Ops> <ops@example.com>",
      "Ops <>",
      "Ops <ops@example.com> <noc@example.com>",
      "<ops@example.com noc@example.com>",
      "<ops@example.com, noc@example.com>",
      "<ops@example.com>, <noc@example.com>",
      "Ops <ops@example.com> trailing",
      "Ops <ops@example.com> \"Team\"",
      "Ops ops@example.com",
      // quotes that do not close, or a "<" only inside them
      "\"Ops <ops@example.com>",
      R"("Ops\" <ops@example.com>)",
      "\"<ops@example.com>\"",
      // specials outside quotes: separators, comments, groups, escapes
      "Ops, Team <ops@example.com>",
      "Ops; Team <ops@example.com>",
      "Ops (NOC) <ops@example.com>",
      "ops@example.com (Ops)",
      "Ops@Home <ops@example.com>",
      "Team: <ops@example.com>",
      "Team: ops@example.com;",
      "Ops [NOC] <ops@example.com>",
      R"(Ops \ Team <ops@example.com>)",
      // the address itself is checked as a bare one is
      "Ops <bob>",
      "Ops <ops@exa_mple.com>",
      "Ops <ops team@example.com>",
      R"(Ops <"ops team"@example.com>)",
      "Ops <ops@ex\xc3\xa4mple.com>",
  };
  for (const char* c : cases) {
    // Both fields are marked because some cases hold a good name and a bad address, or the
    // reverse. A parser that stored the name before checking the address would fail here.
    Mailbox mailbox{"untouched", "untouched"};
    EXPECT_FALSE(ParseMailbox(c, &mailbox)) << c;
    EXPECT_EQ(mailbox.address, "untouched") << c;
    EXPECT_EQ(mailbox.display_name, "untouched") << c;
  }
  Mailbox mailbox;
  // The length limit has to hold for an address inside angle brackets too, not just for a bare
  // one.
  EXPECT_FALSE(ParseMailbox("Ops <" + std::string(250, 'a') + "@example.com>", &mailbox));
}

// A Mailbox may be built by hand; whatever its name holds, the header form stays on its
// line and reads back as the name.
TEST(FormatMailboxTest, NamesNoOtherFormCanCarryAreEncoded) {
  // Eighty characters are too long for the plain form, so the name is cut into words of 39, 39 and
  // 2 bytes. Each 39 bytes make 52 base64 digits, and with the 12 characters of "=?UTF-8?B?" and
  // "?=" the word is 64 long. A change in how the encoder cuts its words changes these expected
  // pieces.
  const std::string long_name(80, 'x');
  const struct {
    Mailbox mailbox;
    std::vector<std::string> words;  // encoded-word texts, then the address
  } cases[] = {
      {{"ops@example.com", "Ops\r\nBcc: evil@example.net"},
       {"Ops\r\nBcc: evil@example.net", "<ops@example.com>"}},
      {{"ops@example.com", "Ops \"\x1b[31m\" Team"},
       {"Ops \"\x1b[31m\" Team", "<ops@example.com>"}},
      {{"ops@example.com", long_name},
       {long_name.substr(0, 39), long_name.substr(39, 39), long_name.substr(78),
        "<ops@example.com>"}},
  };
  const std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]+)\?=)");
  for (const auto& c : cases) {
    const std::string header = FormatMailbox(c.mailbox);
    // Checks the raw header before anything is decoded: a CR, LF, escape character or non-ASCII
    // byte may exist only within the encoded form.
    for (unsigned char ch : header) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << header;
    std::vector<std::string> words;
    // Encoded-words contain no blanks, so each blank in the header is a separator. Two in a row
    // would yield an empty word and fail the comparison. For the last word find() returns npos,
    // which std::min turns into the end of the text.
    for (size_t b = 0, e; b < header.size(); b = e + 1) {
      e = std::min(header.find(' ', b), header.size());
      const std::string w = header.substr(b, e - b);
      std::smatch m;
      // A piece that is not an encoded-word is kept as it stands, so the address is compared
      // undecoded and a name that wrongly went out plain shows up as a difference.
      words.push_back(std::regex_match(w, m, word) ? DecodeBase64(m[1]) : w);
    }
    EXPECT_EQ(words, c.words) << header;
  }
  EXPECT_EQ(FormatMailbox({"ops@example.com", std::string(76, 'x')}),
            std::string(76, 'x') + " <ops@example.com>")
      << "a name that fits a line of its own stays plain";
}

TEST(SplitRecipientListTest, CommasAndSemicolonsSeparate) {
  const struct {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"ops@example.com", {"ops@example.com"}},
      {"a@x.org, b@y.org;c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
      {" a@x.org ;; ,b@y.org, ", {"a@x.org", "b@y.org"}},
      {"<a@x.org>;<b@y.org>", {"<a@x.org>", "<b@y.org>"}},
      {"", {}},
      {" , ; ", {}},
      {"Network Ops <ops@example.com>, J. Smith <j@x.org>",
       {"Network Ops <ops@example.com>", "J. Smith <j@x.org>"}},
      {R"("Ops, Team" <ops@example.com>;"a;b" <b@y.org>)",
       {R"("Ops, Team" <ops@example.com>)", R"("a;b" <b@y.org>)"}},
      {R"("x\", y" <a@x.org>, b@y.org)", {R"("x\", y" <a@x.org>)", "b@y.org"}},
      {R"("x\\", y)", {R"("x\\")", "y"}},
      {"<a@x.org, b@y.org>, c@z.org", {"<a@x.org, b@y.org>", "c@z.org"}},
      {"a@x.org> , b@y.org", {"a@x.org>", "b@y.org"}},
      // An unclosed quote or bracket keeps the rest together, to be refused as one item.
      {R"("unclosed, a@x.org; b@y.org)", {R"("unclosed, a@x.org; b@y.org)"}},
      {"Ops <a@x.org, b@y.org", {"Ops <a@x.org, b@y.org"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitRecipientList(c.text), c.items) << c.text;
}

// Only CR followed by LF counts as one break. In "a\n\rb" the order is reversed, so there are two
// breaks and two blanks.
TEST(FlattenHeaderTextTest, EveryLineBreakBecomesOneBlank) {
  const struct {
    const char* text;
    const char* flat;
  } cases[] = {
      {"Router down", "Router down"},
      {"a\r\nb", "a b"},
      {"a\nb", "a b"},
      {"a\rb", "a b"},
      {"a\n\rb", "a  b"},
      {"a\r\n\r\nBcc: x@y.org", "a  Bcc: x@y.org"},
      {"end\n", "end "},
  };
  for (const auto& c : cases) EXPECT_EQ(FlattenHeaderText(c.text), c.flat) << c.text;
}

// A tab counts as printable here, and a single "=" does not force encoding; only "=?" could be
// taken for the start of an encoded-word.
TEST(EncodeSubjectTest, PrintableAsciiStaysAsItIs) {
  for (const char* s : {"", "Router down", "Port 25 on gw1\tfailed", "50% = half"}) {
    EXPECT_EQ(EncodeSubject(s), s);
  }
}

// Whatever needs encoding comes out as encoded-words that decode to the text, each
// holding whole UTF-8 characters, within the line lengths.
TEST(EncodeSubjectTest, EncodedWordsCarryTheTextInWholeCharacters) {
  // The three texts use characters of four, two and three bytes, so a cut at a fixed byte count
  // cannot suit them all. For example, 45 bytes is the most a 75-character word can hold (60
  // digits plus 12), and a cut there would split a two-byte or four-byte character but not a
  // three-byte one.
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string umlauts;
  for (int i = 0; i < 50; ++i) umlauts += "\xC3\xA4";
  std::string kanji;
  for (int i = 0; i < 30; ++i) kanji += "\xE6\x9D\xB1";
  const std::string cases[] = {
      "St\xC3\xB6rung: Ger\xC3\xA4t down",
      umlauts,
      kanji,
      emoji,
      "control \x01 inside",
      "looks =?encoded?= but is not",
      std::string(1200, 'x'),
  };
  const std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]+)\?=)");
  for (const std::string& c : cases) {
    const std::string encoded = EncodeSubject(c);
    const std::vector<std::string> lines = Lines(encoded);
    ASSERT_FALSE(lines.empty()) << c;
    std::string decoded;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string w = lines[i];
      if (i > 0) {
        // The leading blank marks a folded line and is not part of the subject: readers ignore
        // white space between neighbouring encoded-words. It is removed before decoding, or the
        // joined text would gain a blank at each fold.
        ASSERT_EQ(w.substr(0, 1), " ") << "continuation line of " << c;
        w = w.substr(1);
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(w, m, word)) << w;
      EXPECT_LE(w.size(), 75u) << w;
      // EncodeSubject returns the value alone, but the field name shares the first line. Its 9
      // characters leave at most 69 for the first word.
      EXPECT_LE(lines[i].size() + (i == 0 ? std::string("Subject: ").size() : 0), 78u) << w;
      const std::string piece = DecodeBase64(m[1]);
      ASSERT_FALSE(piece.empty());
      // A UTF-8 continuation byte has the top bits 10, so masking with 0xC0 gives 0x80: 0xA4 does,
      // the lead byte 0xC3 does not. A piece that starts with one was cut in the middle of a
      // character.
      EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << "split character in " << w;
      decoded += piece;
    }
    EXPECT_EQ(decoded, c);
  }
}

// In "a\r\r\nb" the first CR stands alone and the second belongs to the CRLF, which makes an empty
// line between the two. Lines of dots come back unchanged, as dots are not doubled at this stage.
TEST(CanonicalBodyTest, EveryLineEndsInCrLf) {
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"", ""},
      {"one line", "one line\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb\r\n", "a\r\nb\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"a\n\nb\n", "a\r\n\r\nb\r\n"},
      {"\n", "\r\n"},
      {".\n..\n", ".\r\n..\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalBody(c.text), c.canonical) << c.text;
}

TEST(QuotedPrintableTest, EncodesWhatIsNotPlainAndKeepsLinesShort) {
  const struct {
    std::string body;
    std::string encoded;  // empty: only the line rule and the round trip are checked
  } cases[] = {
      {"a=b\r\n", "a=3Db\r\n"},
      {"trailing \r\n", "trailing=20\r\n"},
      {"tab\t\r\n", "tab=09\r\n"},
      {"in between\tstays\r\n", "in between\tstays\r\n"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e\r\n",
       "Gr=C3=BC=C3=9Fe\r\n"},
      {".\r\n", ".\r\n"},
      {std::string(200, 'x') + "\r\n", ""},
      {std::string(100, '\xC3') + "\r\n\r\n" + std::string(80, ' ') + "\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::string qp = QuotedPrintable(c.body);
    // The long bodies have no fixed expected text, so the exact places of the soft breaks are left
    // open. Of the 300 characters that 100 non-ASCII bytes become, a line can hold 25 escapes, 75
    // characters, plus the "=" of the soft break.
    if (!c.encoded.empty()) {
      EXPECT_EQ(qp, c.encoded);
    }
    for (const std::string& line : Lines(qp)) {
      EXPECT_LE(line.size(), 76u) << line;
      EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
    }
    EXPECT_EQ(DecodeQuotedPrintable(qp), c.body);
  }
}

TEST(MailDateTest, EnglishNamesAndTheZoneOffset) {
  const char* old_tz = std::getenv("TZ");
  // Copied before the loop, because setenv may overwrite or free the text getenv pointed to.
  // Afterwards old_tz serves only to tell whether the variable was set.
  const std::string saved = old_tz ? old_tz : "";
  // POSIX zone texts count hours west of Greenwich, so the signs are the reverse of those in the
  // date: "EST5" prints as -0500 and "IST-5:30" as +0530. The epoch seen from five hours west also
  // falls in the previous day, month and year.
  const struct {
    const char* tz;
    int64_t when;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"EST5", 0, "Wed, 31 Dec 1969 19:00:00 -0500"},
      {"IST-5:30", 1766065507, "Thu, 18 Dec 2025 19:15:07 +0530"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    // Must stay an EXPECT: an ASSERT would leave the function on failure and skip the code that
    // restores the time zone for later tests.
    EXPECT_EQ(MailDate(c.when), c.text) << c.tz;
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ means the system's zone, while an empty one means UTC, so the variable is
    // removed and not set to "".
    unsetenv("TZ");
  }
  tzset();
}

TEST(NewMessageIdTest, UniqueAndInTheSendersDomain) {
  std::set<std::string> seen;
  const std::regex form(R"(<[0-9a-f]+\.[0-9a-f]+\.[0-9]+@example\.com>)");
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewMessageId("example.com");
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    // insert() reports false for an id already in the set. The calls follow each other closely, so
    // a clock reading in seconds alone would repeat.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_TRUE(NewMessageId("").ends_with("@localhost>"));
}

TEST(ComposeMessageTest, HeadersThenBlankLineThenBody) {
  const MailMessage m{{"noc@example.com", "St\xc3\xb6rungsmelder"},
                      {{"ops@example.com", "Ops, Team"}, {"oncall@example.org", ""}},
                      "Router down",
                      "gw1 failed\nat 10:00"};
  // Date and Message-ID are passed in, which makes the output fixed and lets the whole message be
  // compared, field order included. The body gains CRLF line ends and a final one it did not have.
  EXPECT_EQ(ComposeMessage(m, "Thu, 18 Dec 2025 13:45:07 +0100", "<1.2.3@example.com>"),
            "Date: Thu, 18 Dec 2025 13:45:07 +0100\r\n"
            "From: =?UTF-8?B?U3TDtnJ1bmdzbWVsZGVy?= <noc@example.com>\r\n"
            "To: \"Ops, Team\" <ops@example.com>, oncall@example.org\r\n"
            "Subject: Router down\r\n"
            "Message-ID: <1.2.3@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "gw1 failed\r\n"
            "at 10:00\r\n");
}

// The limit counts a line without its CRLF: 998 characters still go as 7bit, 999 do not. A control
// character forces quoted-printable although it is ASCII.
TEST(ComposeMessageTest, TransferEncodingFollowsTheBody) {
  const struct {
    std::string body;
    const char* encoding;
  } cases[] = {
      {"plain ASCII\n", "7bit"},
      {"", "7bit"},
      {std::string(998, 'x'), "7bit"},
      {std::string(999, 'x'), "quoted-printable"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e\n",
       "quoted-printable"},
      {"bell \x07\n", "quoted-printable"},
  };
  for (const auto& c : cases) {
    const MailMessage m{{"a@example.com"}, {{"b@example.com"}}, "s", c.body};
    const std::string text = ComposeMessage(m, "date", "<id@example.com>");
    // The CRLF on both sides makes the match a complete header line.
    EXPECT_NE(text.find(std::string("\r\nContent-Transfer-Encoding: ") + c.encoding + "\r\n"),
              std::string::npos)
        << c.encoding << " for a body of " << c.body.size();
    for (const std::string& line : Lines(text)) EXPECT_LE(line.size(), 998u);
  }
}

// The lines of one header field of a composed message, the field name included.
std::vector<std::string> FieldLines(const std::string& message, const std::string& name) {
  // The CRLF in front ties the name to the start of a line, so it cannot match inside another
  // field's value. The field must exist and must not be the first in the message: find() would
  // return npos, and npos + 2 wraps round to 1.
  const size_t b = message.find("\r\n" + name + ":") + 2;
  size_t e = b;
  // Each pass moves e to the start of the next line and goes on while that line begins with a
  // blank or tab, the mark of a continuation. The empty line after the headers ends the search for
  // the last field.
  do {
    e = message.find("\r\n", e) + 2;
  } while (message[e] == ' ' || message[e] == '\t');
  return Lines(message.substr(b, e - b));
}

// Folding goes between mailboxes and between the words of one, and unfolding gives back
// the mailboxes as FormatMailbox writes them.
TEST(ComposeMessageTest, LongAddressFieldsAreFolded) {
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "\xC3\xA4";
  std::vector<Mailbox> bare;
  for (int i = 0; i < 12; ++i) bare.push_back({"recipient" + std::to_string(i) + "@example.com"});
  // Each case forces a different fold. Twelve bare addresses with their separators come to 292
  // characters and need at least four lines. The quoted sender name makes a From line of 87, which
  // has to break before the address, and the 80 bytes of umlauts need more than one encoded-word.
  const struct {
    const char* name;
    Mailbox from;
    std::vector<Mailbox> to;
  } cases[] = {
      {"bare addresses", {"a@example.com"}, bare},
      {"display names",
       {"noc@example.com", "Network Operations Center of the Northern Region, Night Shift"},
       {{"ops@example.com", "Network Ops"},
        {"team@example.com", "Ops, Team"},
        {"j@example.org", umlauts},
        {"long@example.org", std::string(70, 'y')},
        {"k@example.org", "K"}}},
  };
  for (const auto& c : cases) {
    const std::string text = ComposeMessage({c.from, c.to, "s", "b"}, "date", "<id@x.org>");
    std::string expected_to = "To:";
    for (size_t i = 0; i < c.to.size(); ++i) {
      expected_to += (i ? ", " : " ") + FormatMailbox(c.to[i]);
    }
    const struct {
      const char* field;
      std::string unfolded;
    } fields[] = {{"From", "From: " + FormatMailbox(c.from)}, {"To", expected_to}};
    for (const auto& f : fields) {
      std::string unfolded;
      for (const std::string& line : FieldLines(text, f.field)) {
        EXPECT_LE(line.size(), 78u) << c.name << ": " << line;
        // Lines are joined with nothing between them. This gives back the original only if a fold
        // put its CRLF in front of a blank that was already there; an added or lost blank shows as
        // a difference.
        unfolded += line;
      }
      EXPECT_EQ(unfolded, f.unfolded) << c.name;
    }
    // Guards the test data: if the lists were shortened until they fit one line, the checks above
    // would pass without a single fold.
    EXPECT_GT(FieldLines(text, "To").size(), 1u) << c.name << ": nothing was folded";
  }
}

}  // namespace
}  // namespace platform
