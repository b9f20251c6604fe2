#include "platform/mqtt/decode.h"

#include <fmt/format.h>

#include <string>

namespace zel::platform::mqtt {

namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// A forward-only reader of JSON text that accepts exactly what the parser accepts, without building
// anything: RawMemberText must answer nullopt wherever Json::parse would throw, and must do so on
// arbitrary bytes in one pass with no recursion.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {
    // The parser skips a leading UTF-8 byte order mark, so text it accepted may start with one.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  std::size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ == text_.size(); }
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool Take(char c) {
    if (!At(c)) return false;
    ++pos_;
    return true;
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A string token, quotes included.
  bool String() {
    if (!Take('"')) return false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (c < 0x80) {
        ++pos_;
      } else if (!Utf8Sequence()) {
        return false;
      }
    }
    return false;
  }

  // One complete value of any kind, containers walked with an explicit stack of the closers still
  // owed.
  bool Value() {
    std::string closers;
    for (;;) {
      SkipSpace();
      // Expecting a value here.
      if (Take('{')) {
        SkipSpace();
        if (!Take('}')) {
          if (!MemberName()) return false;
          closers.push_back('}');
          continue;
        }
      } else if (Take('[')) {
        SkipSpace();
        if (!Take(']')) {
          closers.push_back(']');
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value just ended: close what it finishes, or go on to the next element.
      for (;;) {
        if (closers.empty()) return true;
        SkipSpace();
        if (Take(closers.back())) {
          closers.pop_back();
          continue;
        }
        if (!Take(',')) return false;
        if (closers.back() == '}') {
          SkipSpace();
          if (!MemberName()) return false;
        }
        break;
      }
    }
  }

  // A member's name and the colon after it, leaving the reader before the value.
  bool MemberName() {
    if (!String()) return false;
    SkipSpace();
    return Take(':');
  }

 private:
  bool Scalar() {
    if (At('"')) return String();
    if (At('-') || IsDigit()) return Number();
    return Word("true") || Word("false") || Word("null");
  }

  bool Word(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  bool IsDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  bool Digits() {
    if (!IsDigit()) return false;
    while (IsDigit()) ++pos_;
    return true;
  }

  bool Number() {
    Take('-');
    if (!Take('0') && !Digits()) return false;
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u"; the code unit they spell.
  std::optional<unsigned> Hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return unit;
  }

  // An escape at the backslash. The parser refuses a surrogate that is not half of a pair.
  bool Escape() {
    ++pos_;
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    const auto unit = Hex4();
    if (!unit) return false;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    if (!Take('\\') || !Take('u')) return false;
    const auto low = Hex4();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  // A multi-byte UTF-8 character: no overlong forms, surrogates or code points past U+10FFFF.
  bool Utf8Sequence() {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t tail = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tail = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tail = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (text_.size() - pos_ <= tail) return false;
    for (std::size_t k = 1; k <= tail; ++k) {
      const auto c = static_cast<unsigned char>(text_[pos_ + k]);
      if (k == 1 ? (c < lo || c > hi) : !IsContinuationByte(c)) return false;
    }
    pos_ += tail + 1;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether a well-formed string token, quotes included, names `key` once unescaped.
bool NameIs(std::string_view token, std::string_view key) {
  const auto inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  const auto name = Json::parse(token, nullptr, /*allow_exceptions=*/false);
  return name.is_string() && name.get_ref<const std::string&>() == key;
}

}  // namespace

bool HoldsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Status CheckId(std::string_view id) {
  if (HoldsControlCharacter(id)) return Fail("holds a control character");
  std::size_t characters = 0;
  for (char c : id)
    if (!IsContinuationByte(static_cast<unsigned char>(c)) && ++characters > kMaxIdLength)
      return Fail(fmt::format("longer than {} characters", kMaxIdLength));
  return {};
}

Status CheckJsonDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth)
          return Fail(fmt::format("JSON nested deeper than {} levels", maxDepth));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<Json> ParseBoundedJson(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return std::unexpected(st.error());
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

std::optional<std::string_view> RawMemberText(std::string_view doc, std::string_view key) {
  JsonScanner in(doc);
  in.SkipSpace();
  if (!in.Take('{')) return std::nullopt;
  std::optional<std::string_view> found;
  in.SkipSpace();
  if (!in.Take('}')) {
    for (;;) {
      const auto nameStart = in.Pos();
      if (!in.String()) return std::nullopt;
      const auto name = doc.substr(nameStart, in.Pos() - nameStart);
      in.SkipSpace();
      if (!in.Take(':')) return std::nullopt;
      in.SkipSpace();
      const auto valueStart = in.Pos();
      if (!in.Value()) return std::nullopt;
      // Later duplicates overwrite earlier ones, as in the parsed document.
      if (NameIs(name, key)) found = doc.substr(valueStart, in.Pos() - valueStart);
      in.SkipSpace();
      if (in.Take('}')) break;
      if (!in.Take(',')) return std::nullopt;
      in.SkipSpace();
    }
  }
  in.SkipSpace();
  if (!in.AtEnd()) return std::nullopt;
  return found;
}

}  // namespace zel::platform::mqtt
