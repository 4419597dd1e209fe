/*
 * Decodes a JSON object into the variables that a JsonFields binds by name. Scanner first checks
 * the syntax of one whole value and lists the top-level members; decodeJSON then matches each to
 * its binding, and assign converts and stores it. Nested objects are kept as raw text and go
 * through decodeJSON again with their own JsonFields. Because the syntax pass comes first,
 * malformed input changes no target, while an error in a member's name or type can leave the
 * target partly filled.
 */
#include "web/json_reader.h"

#include <algorithm>
#include <optional>

#include "core/json_writer.h"

namespace pavenor {

// Keeps a pointer to `out`, so the bound record must stay where it is until decoding is done.
JsonFields& JsonFields::member(std::string_view key, bool& out) {
  members_.push_back({key, &out});
  return *this;
}

JsonFields& JsonFields::member(std::string_view key, std::string& out) {
  members_.push_back({key, &out});
  return *this;
}

JsonFields& JsonFields::member(std::string_view key, uint32_t& out) {
  members_.push_back({key, &out});
  return *this;
}

JsonFields& JsonFields::member(std::string_view key, JsonFields nested) {
  // The nested fields become const here, so their members and required marks must be set before
  // this call.
  members_.push_back({key, std::make_shared<const JsonFields>(std::move(nested))});
  return *this;
}

JsonFields& JsonFields::required() {
  // Marks the member added last; at least one must have been added.
  members_.back().required = true;
  return *this;
}

namespace {

constexpr const char* kEmpty = "corpo JSON vazio";
constexpr const char* kTruncated = "corpo JSON incompleto";
constexpr const char* kNotObject = "o corpo JSON deve ser um objeto";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class Kind { Null, Bool, Number, String, Array, Object };

// One member of the top-level object as sent: a nested container is checked for syntax and
// kept as written, for a target member that reads it in turn.
struct Entry {
  std::string key;
  Kind kind = Kind::Null;
  std::string text;  // decoded text, or the number as written
  bool flag = false;
  size_t start = 0;      // where a container value begins
  std::string_view raw;  // a container value as written
};

struct Parsed {
  Kind top = Kind::Null;
  // Filled only for a top-level object, in the order sent and with repeated keys kept, so a later
  // value overwrites an earlier one in the target.
  std::vector<Entry> members;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
// Surrogates must not be passed in; string() has paired or replaced them by then.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, at most
// U+10FFFF), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  // b() does not check the range, so it is used past the first byte only after cont() has
  // confirmed that byte exists.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
  // these leads fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Reads one JSON value without recursion, so that deep nesting cannot exhaust a stack.
class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= in_.size(); }

  // `open` takes the place of a call stack and `step` says what may come next. For {"a":[1]}, '{'
  // leads to Key, "a" is recorded, '[' is pushed, 1 leads to After, ']' closes the array and keeps
  // "[1]" as the raw text of "a", and '}' empties `open`, which ends the loop. What follows the
  // value is left unread for the caller.
  std::expected<Parsed, Error> value() {
    Parsed out;
    std::vector<char> open;  // '{' or '[' per container entered
    enum class Step { Value, Key, After } step = Step::Value;
    for (;;) {
      // Tested before the end of input, so a complete value that ends exactly there is not
      // reported as truncated.
      if (step == Step::After && open.empty()) return out;
      skipSpace();
      if (atEnd()) return std::unexpected(Error::text(kTruncated));
      const char c = in_[pos_];
      if (step == Step::After) {
        if (c == ',') {
          ++pos_;
          // A key is demanded after a comma in an object and a value in an array; neither step
          // accepts a closing bracket, so {"a":1,} and [1,] are refused.
          step = open.back() == '{' ? Step::Key : Step::Value;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          ++pos_;
          close(open, out);
        } else {
          return std::unexpected(syntax());
        }
        continue;
      }
      if (step == Step::Key) {
        if (c != '"') return std::unexpected(syntax());
        ++pos_;
        std::string key;
        if (auto r = string(&key); !r) return std::unexpected(r.error());
        // Only objects reach this step, so a depth of 1 means the key belongs to the top-level
        // object; deeper keys are checked and dropped.
        if (open.size() == 1) {
          out.members.emplace_back();
          out.members.back().key = std::move(key);
        }
        skipSpace();
        if (atEnd()) return std::unexpected(Error::text(kTruncated));
        if (in_[pos_] != ':') return std::unexpected(syntax());
        ++pos_;
        step = Step::Value;
        continue;
      }
      // A value: kept when it is the top level or a member of the top-level object.
      const bool isTop = open.empty();
      const bool isMember = open.size() == 1 && open[0] == '{';
      Entry scratch;
      // The pointer holds for this turn of the loop, because members grows only when a key is
      // read. Values that are not top-level members go to scratch, checked but not kept.
      Entry* entry = isMember ? &out.members.back() : &scratch;
      Kind kind;
      if (c == '{' || c == '[') {
        kind = c == '{' ? Kind::Object : Kind::Array;
        entry->start = pos_;
        open.push_back(c);
        ++pos_;
        // An empty container has to be recognised here, as the Key and Value steps would refuse
        // its closing bracket.
        skipSpace();
        if (atEnd()) return std::unexpected(Error::text(kTruncated));
        if (in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          close(open, out);
          step = Step::After;
        } else {
          step = c == '{' ? Step::Key : Step::Value;
        }
      } else {
        std::expected<void, Error> r;
        if (c == '"') {
          kind = Kind::String;
          ++pos_;
          r = string(&entry->text);
        } else if (c == '-' || isDigit(c)) {
          kind = Kind::Number;
          r = number(&entry->text);
        } else if (c == 't' || c == 'f') {
          kind = Kind::Bool;
          entry->flag = c == 't';
          r = literal(c == 't' ? "true" : "false");
        } else if (c == 'n') {
          kind = Kind::Null;
          r = literal("null");
        } else {
          return std::unexpected(syntax());
        }
        if (!r) return std::unexpected(r.error());
        step = Step::After;
      }
      if (isTop) out.top = kind;
      if (isMember) entry->kind = kind;
    }
  }

 private:
  // Leaves the innermost container, just passed; a member of the top-level object keeps its
  // text.
  void close(std::vector<char>& open, Parsed& out) const {
    // Popped first, so a depth of 1 means the container just closed is itself a top-level member.
    // In {"a":{"b":[]}} closing the array leaves depth 2 and is ignored, while closing the inner
    // object leaves 1 and stores {"b":[]}. The raw text is a view into the input, which must
    // outlive it.
    open.pop_back();
    if (open.size() == 1 && open[0] == '{') {
      Entry& e = out.members.back();
      e.raw = in_.substr(e.start, pos_ - e.start);
    }
  }

  // Needs pos_ to be on an existing byte. The position is counted in bytes from 1, so {a} reports
  // 'a' at position 2; bytes outside printable ASCII are shown in hex.
  Error syntax() const {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    std::string shown;
    if (c >= 0x20 && c < 0x7F) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      static constexpr char digits[] = "0123456789ABCDEF";
      shown = std::string("0x") + digits[c >> 4] + digits[c & 0xF];
    }
    return Error::text("JSON inválido: caractere " + shown + " inesperado na posição " +
                       std::to_string(pos_ + 1));
  }

  // Callers pass true at the end of the input, where syntax() would have no byte to show.
  std::expected<void, Error> truncatedOr(bool truncated) const {
    if (truncated) return std::unexpected(Error::text(kTruncated));
    return std::unexpected(syntax());
  }

  // Four hex digits at pos_, consumed.
  std::expected<uint32_t, Error> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return std::unexpected(Error::text(kTruncated));
      const int h = hexValue(in_[pos_]);
      if (h < 0) return std::unexpected(syntax());
      v = v * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    return v;
  }

  // The rest of a string after its opening quote. Ill-formed UTF-8 and lone surrogates
  // become U+FFFD, as the value could not be represented otherwise.
  std::expected<void, Error> string(std::string* out) {
    std::string scratch;
    // Text is appended, so the caller must pass an empty string.
    std::string& s = out ? *out : scratch;
    for (;;) {
      if (atEnd()) return std::unexpected(Error::text(kTruncated));
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // JSON allows control characters in a string only as escapes.
      if (c < 0x20) return std::unexpected(syntax());
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return std::unexpected(Error::text(kTruncated));
        const char e = in_[pos_];
        ++pos_;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            s += e;
            break;
          case 'b':
            s += '\b';
            break;
          case 'f':
            s += '\f';
            break;
          case 'n':
            s += '\n';
            break;
          case 'r':
            s += '\r';
            break;
          case 't':
            s += '\t';
            break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            uint32_t rune = *cp;
            if (rune >= 0xD800 && rune <= 0xDFFF) {
              const uint32_t high = rune;
              rune = 0xFFFD;
              // The second escape is only looked at here, and passed over once it proves to be a
              // low surrogate. Otherwise the first alone becomes U+FFFD and the next turn reads
              // the second in its own right. The length test keeps the four digit reads inside the
              // input.
              if (high <= 0xDBFF && in_.substr(pos_, 2) == "\\u" && pos_ + 6 <= in_.size()) {
                uint32_t low = 0;
                bool ok = true;
                for (size_t k = 2; k < 6; ++k) {
                  const int h = hexValue(in_[pos_ + k]);
                  ok = ok && h >= 0;
                  low = low * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
                }
                if (ok && low >= 0xDC00 && low <= 0xDFFF) {
                  rune = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
                  pos_ += 6;
                }
              }
            }
            appendUtf8(s, rune);
            break;
          }
          default:
            // Steps back onto the letter after the backslash, so that the error names it and its
            // position.
            --pos_;
            return std::unexpected(syntax());
        }
        continue;
      }
      const size_t n = utf8Length(in_, pos_);
      if (n == 0) {
        // One replacement for each byte that starts no valid sequence: a cut-off E2 82 yields two.
        s += kReplacement;
        ++pos_;
      } else {
        s.append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  std::expected<void, Error> number(std::string* out) {
    const size_t start = pos_;
    const auto digits = [&] {
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    };
    if (in_[pos_] == '-') ++pos_;
    if (atEnd()) return truncatedOr(true);
    // A leading zero ends the integer part, so in {"a":01} the number is "0" and the loop in
    // value() then refuses the '1'.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(in_[pos_])) {
      digits();
    } else {
      return truncatedOr(false);
    }
    if (!atEnd() && in_[pos_] == '.') {
      ++pos_;
      if (atEnd() || !isDigit(in_[pos_])) return truncatedOr(atEnd());
      digits();
    }
    if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (atEnd() || !isDigit(in_[pos_])) return truncatedOr(atEnd());
      digits();
    }
    if (out) *out = std::string(in_.substr(start, pos_ - start));
    return {};
  }

  // Matches only the word's own letters; in {"a":trues} the extra 's' is refused by the step that
  // follows.
  std::expected<void, Error> literal(std::string_view word) {
    for (char w : word) {
      if (atEnd()) return truncatedOr(true);
      if (in_[pos_] != w) return truncatedOr(false);
      ++pos_;
    }
    return {};
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Key comparison without regard to letter case: ASCII letters, plus the Kelvin sign and the
// long s, the only other characters whose case folding reaches an ASCII letter.
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      // Skips two of the three bytes; the loop's own increment takes the last.
      i += 2;
      continue;
    }
    if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

// An exact match wins over one that ignores case, so members differing only in case can each be
// reached. With "pid" bound, "PID" finds it on the second pass. Null means the key is unknown.
const JsonFields::Member* findMember(const JsonFields& fields, const std::string& key) {
  for (const auto& m : fields.members()) {
    if (m.key == key) return &m;
  }
  const std::string folded = foldKey(key);
  for (const auto& m : fields.members()) {
    if (foldKey(m.key) == folded) return &m;
  }
  return nullptr;
}

std::string quoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::optional<Error> assign(const JsonFields::Member& m, const Entry& e) {
  const std::string name = quoted(m.key);
  if (auto* b = std::get_if<bool*>(&m.out)) {
    if (e.kind != Kind::Bool) return Error::text("o campo " + name + " deve ser true ou false");
    **b = e.flag;
  } else if (auto* s = std::get_if<std::string*>(&m.out)) {
    if (e.kind != Kind::String) return Error::text("o campo " + name + " deve ser um texto");
    **s = e.text;
  } else if (auto* u = std::get_if<uint32_t*>(&m.out)) {
    const Error range = Error::text("o campo " + name + " deve ser um inteiro de 0 a 4294967295");
    // 4294967295 has ten digits, so longer text is out of range, and ten digits at most cannot
    // overflow the 64-bit sum below.
    if (e.kind != Kind::Number || e.text.empty() || e.text.size() > 10) return range;
    uint64_t v = 0;
    for (char c : e.text) {
      // Judged by how the number is written, not by its value: 1.0, 1e3 and -0 are all refused.
      if (!isDigit(c)) return range;  // sign, fraction or exponent
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return range;
    **u = static_cast<uint32_t>(v);
  } else if (auto* nested = std::get_if<std::shared_ptr<const JsonFields>>(&m.out)) {
    if (e.kind != Kind::Object) return Error::text("o campo " + name + " deve ser um objeto");
    // The recursion goes only as deep as the bound JsonFields are nested, however deep the input
    // is. Required members of the nested object are checked there too.
    if (auto read = decodeJSON(e.raw, **nested); !read) return read.error();
  }
  return std::nullopt;
}

// Compares addresses, so `given` must point into this same fields object. Missing members are
// reported in the order they were bound, not the order sent.
std::optional<Error> firstMissing(const JsonFields& fields,
                                  const std::vector<const JsonFields::Member*>& given) {
  for (const auto& m : fields.members()) {
    if (m.required && std::find(given.begin(), given.end(), &m) == given.end()) {
      return Error::text("o campo " + quoted(m.key) + " é obrigatório");
    }
  }
  return std::nullopt;
}

}  // namespace

// The target may already hold some of the new values when this returns an error, so the caller
// should then discard it.
std::expected<void, Error> decodeJSON(std::string_view input, const JsonFields& fields) {
  Scanner scan(input);
  scan.skipSpace();
  // Blank input gets its own message here; value() would call it truncated.
  if (scan.atEnd()) return std::unexpected(Error::text(kEmpty));
  auto parsed = scan.value();
  if (!parsed) return std::unexpected(parsed.error());

  if (parsed->top != Kind::Null) {
    if (parsed->top != Kind::Object) return std::unexpected(Error::text(kNotObject));
    // Every member is looked at; the first problem is the one reported.
    std::optional<Error> first;
    std::vector<const JsonFields::Member*> given;
    for (const auto& e : parsed->members) {
      const auto* m = findMember(fields, e.key);
      std::optional<Error> problem;
      if (!m) {
        problem = Error::text("campo desconhecido no corpo JSON: " + quoted(e.key));
      } else if (e.kind != Kind::Null) {  // null leaves the member as it is
        problem = assign(*m, e);
        // Recorded even when assign() failed, which does no harm, as `first` is then returned
        // before the check for missing members. A null is not recorded, so it does not satisfy a
        // required member.
        given.push_back(m);
      }
      if (problem && !first) first = std::move(problem);
    }
    if (first) return std::unexpected(*first);
    if (auto missing = firstMissing(fields, given)) return std::unexpected(*missing);
  } else if (auto missing = firstMissing(fields, {})) {
    return std::unexpected(*missing);
  }

  // Trailing data is looked for last, so a bad or missing member is reported ahead of it.
  scan.skipSpace();
  if (!scan.atEnd()) return std::unexpected(Error::text(kExtraData));
  return {};
}

}  // namespace pavenor
