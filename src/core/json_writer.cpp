/*
 * Writes compact JSON into one growing string, placing commas and colons so that callers only name
 * keys and values. A stack with one flag per open object or array remembers whether it is still
 * empty, and a second flag marks that a key awaits its value. Calls must nest as the JSON does:
 * each begin with its own end, and inside an object a key before each value. The string and number
 * formatting below stands apart from that state, and the journal's writer uses the string part
 * too.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

namespace pavenor {

// For {"a":1,"b":2}: the first key finds the object empty and adds no comma, its value only clears
// afterKey_, and the second key adds the comma. Outside any container nothing is added.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  // Pushed after separate, which has to mark the enclosing container as filled, not this new one.
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // The stack must not be empty here, so an end without its begin is not allowed. The parent was
  // marked when this object began.
  empty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  empty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  separate();
  out_ += formatJsonNumber(number);
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC gives 2, then 130, then 8364, which is U+20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80), values past U+10FFFF and the surrogates (ED A0 80 is
  // U+D800).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(text, i);
    if (n == 0) {  // not UTF-8: the replacement character, as a reader would show it
      out += "\\ufffd";
      // Only one byte is skipped, so reading resumes at the next possible start; two stray bytes
      // give two replacement characters.
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    // U+2028 and U+2029 are legal in JSON, but older JavaScript takes them for line ends inside a
    // string literal.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

std::string formatJsonNumber(double number) {
  if (!std::isfinite(number)) return "0";  // never produced: every figure is clamped first
  char buf[64];
  const double a = std::fabs(number);
  // Zero is kept out so that it prints as "0". The limits also keep the fixed form short enough
  // for the buffer, where 1e300 would need 301 digits.
  const bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the fewest digits that read back as the same double, and
  // ignores the locale.
  const auto res =
      std::to_chars(buf, buf + sizeof buf, number,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (scientific) {  // "1e-07" -> "1e-7", as other JSON writers print it
    const auto e = s.find('e');
    // Four characters from the "e" on means a sign and two digits, so "1e-07" loses its zero while
    // "1e-10" and "1e+21" stay.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

}  // namespace pavenor
