/*
 * Feeds request bodies to the JSON reader and compares either the record filled in or the complete
 * error message. A record describes itself through a jsonFields() overload that ties key names to
 * its members; readJSON() takes that table and writes the values straight into the record. Most
 * cases are rows of a table run through check(), which starts from a new record each time. The
 * tests also fix which of several faults is reported, how much of a long body is looked at, and
 * how nested records and required members behave.
 */
#include "web/json_reader.h"

#include <gtest/gtest.h>

#include "web/exchange.h"

namespace pavenor {
namespace {

using namespace std::string_literals;

// A target with one member of every kind the request bodies use.
struct Target {
  uint32_t PID = 7;  // not zero, so that "left alone" is visible
  bool Enabled = false;
  std::string Name = "antes";
  bool Boost = false;
  bool operator==(const Target&) const = default;
};

// The table refers to the members of this very record, so the record must outlive it. readJSON()
// finds the overload by the type of its argument.
JsonFields jsonFields(Target& t) {
  return JsonFields()
      .member("pid", t.PID)
      .member("enabled", t.Enabled)
      .member("name", t.Name)
      .member("boost", t.Boost);
}

// The messages are compared in full, so a change of wording in the reader has to be repeated here.
constexpr const char* kTruncated = "corpo JSON incompleto";
constexpr const char* kEmpty = "corpo JSON vazio";
constexpr const char* kNotObject = "o corpo JSON deve ser um objeto";
constexpr const char* kPidRange = "o campo \"pid\" deve ser um inteiro de 0 a 4294967295";
constexpr const char* kBoolType = "o campo \"enabled\" deve ser true ou false";
constexpr const char* kTextType = "o campo \"name\" deve ser um texto";

// The defaults repeat the initial values of Target, so with(7) means a record the body left
// untouched.
Target with(uint32_t pid, bool enabled = false, std::string name = "antes", bool boost = false) {
  return Target{pid, enabled, std::move(name), boost};
}

// A row with an error leaves the result at its default, and check() does not look at it.
struct Case {
  std::string body;
  std::string error;  // empty: accepted
  Target result = {};
};

// A failed ASSERT leaves only this function, so the caller's loop still goes on to the remaining
// cases.
void check(const Case& c) {
  HttpRequest req;
  req.body = c.body;
  Target t;
  const auto read = readJSON(req, t);
  if (c.error.empty()) {
    ASSERT_TRUE(read.has_value()) << c.body << " -> " << read.error().Message;
    EXPECT_EQ(t, c.result) << c.body;
  } else {
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().Message, c.error) << c.body;
  }
}

TEST(ReadJSON, AcceptsOneObjectOfKnownKeys) {
  // The last occurrence wins even when an earlier key matched exactly: "pid" 2 followed by "PID" 3
  // gives 3. A null after a value does not reset it, so 5 stays 5. Half a surrogate pair becomes
  // one U+FFFD and the character after it is kept, and each of the two invalid bytes 0xFF and 0xC3
  // gets a U+FFFD of its own.
  const Case cases[] = {
      {R"({"pid":12})", "", with(12)},
      {R"({"pid":0})", "", with(0)},
      {R"({"pid":4294967295})", "", with(4294967295u)},
      {R"( {"pid" : 12 , "enabled":true,"name":"Live estável","boost":false} )", "",
       with(12, true, "Live estável")},
      {"{\"pid\":1}  \r\n\t\n", "", with(1)},  // white space after the value
      {"{}", "", with(7)},
      // Keys: exact first, else without regard to letter case; the last occurrence wins.
      {R"({"PID":12,"Enabled":true,"NAME":"x","bOoSt":true})", "", with(12, true, "x", true)},
      {R"({"Pid":1,"pid":2})", "", with(2)},
      {R"({"pid":2,"PID":3})", "", with(3)},
      {"{\"boo\xC5\xBFt\":true}", "", with(7, false, "antes", true)},  // long s folds to s
      {R"({"boo\u017ft":true})", "", with(7, false, "antes", true)},
      // null leaves members (or the whole record) as they are.
      {"null", "", with(7)},
      {" null\n", "", with(7)},
      {R"({"pid":null,"enabled":null,"name":null})", "", with(7)},
      {R"({"pid":5,"pid":null})", "", with(5)},
      // Texts: escapes, pairs of surrogates; what cannot be represented becomes U+FFFD.
      {R"({"name":"a\u00e7\u00e3o \"q\" \\ \/ \n\t"})", "", with(7, false, "ação \"q\" \\ / \n\t")},
      {R"({"name":"\ud83d\ude00"})", "", with(7, false, "\xF0\x9F\x98\x80")},
      {R"({"name":"\ud800x"})", "", with(7, false, "\xEF\xBF\xBDx")},
      {R"({"name":"\udc00\u0041"})", "",
       with(7, false,
            "\xEF\xBF\xBD"
            "A")},
      {"{\"name\":\"a\xFF\xC3\"}", "", with(7, false, "a\xEF\xBF\xBD\xEF\xBF\xBD")},
      {R"({"name":"<b>"})", "", with(7, false, "<b>")},
  };
  for (const auto& c : cases) check(c);
}

TEST(ReadJSON, RefusesExtraValuesAndTrailingCharacters) {
  // Even a second complete object is refused, while white space is not. The case with a zero byte
  // needs the s suffix: as a plain C string it would end before that byte and be accepted.
  const Case cases[] = {
      {R"({"pid":1}{"pid":2})", kExtraData},
      {R"({"pid":1} {})", kExtraData},
      {R"({"pid":1}x)", kExtraData},
      {R"({"pid":1}})", kExtraData},
      {"{\"pid\":1}\n\n,", kExtraData},
      {R"({"pid":1} 2)", kExtraData},
      {"null null", kExtraData},
      {"{\"pid\":1}\0"s, kExtraData},
      // A problem inside the value is reported before anything after it.
      {R"({"x":1} trailing)", "campo desconhecido no corpo JSON: \"x\""},
  };
  for (const auto& c : cases) check(c);
}

TEST(ReadJSON, RefusesUnknownKeysWrongTypesAndRanges) {
  const Case cases[] = {
      {R"({"pid":12,"name2":"x"})", "campo desconhecido no corpo JSON: \"name2\""},
      {R"({"enabIed":true})", "campo desconhecido no corpo JSON: \"enabIed\""},
      {R"({"pid ":1})", "campo desconhecido no corpo JSON: \"pid \""},
      {R"({"a\n<":1})", "campo desconhecido no corpo JSON: \"a\\n\\u003c\""},
      // The first problem counts, in the order the members were sent.
      {R"({"x":1,"pid":-1})", "campo desconhecido no corpo JSON: \"x\""},
      {R"({"pid":-1,"x":1})", kPidRange},
      // A PID is an integer from 0 to 2^32-1 written as such.
      {R"({"pid":-1})", kPidRange},
      {R"({"pid":-0})", kPidRange},
      {R"({"pid":1.0})", kPidRange},
      {R"({"pid":1e3})", kPidRange},
      {R"({"pid":1E3})", kPidRange},
      {R"({"pid":"12"})", kPidRange},
      {R"({"pid":4294967296})", kPidRange},
      {R"({"pid":99999999999999999999})", kPidRange},
      {R"({"pid":true})", kPidRange},
      {R"({"pid":[1]})", kPidRange},
      {R"({"pid":{"a":1}})", kPidRange},
      {R"({"enabled":1})", kBoolType},
      {R"({"enabled":"true"})", kBoolType},
      {R"({"enabled":{}})", kBoolType},
      {R"({"name":5})", kTextType},
      {R"({"name":["x"]})", kTextType},
      {R"({"name":false})", kTextType},
      // The body itself must be an object (or null).
      {"[]", kNotObject},
      {"[1,2]", kNotObject},
      {"12", kNotObject},
      {"\"x\"", kNotObject},
      {"true", kNotObject},
  };
  for (const auto& c : cases) check(c);
}

TEST(ReadJSON, RefusesEmptyMalformedAndTruncatedBodies) {
  // A body counts as truncated when it is correct so far and merely stops, as "nul" or an open
  // text does. Otherwise the first character that cannot follow is named with its position,
  // counted from 1: in {"pid":01} the 1 after the zero is the ninth. Characters such as a tab or
  // the byte 0xEF are given in hexadecimal.
  const Case cases[] = {
      {"", kEmpty},
      {" \r\n\t", kEmpty},
      {"{", kTruncated},
      {R"({"pid")", kTruncated},
      {R"({"pid":)", kTruncated},
      {R"({"pid":1)", kTruncated},
      {R"({"pid":1,)", kTruncated},
      {R"({"pid":-)", kTruncated},
      {R"({"name":"ab)", kTruncated},
      {R"({"name":"\u00)", kTruncated},
      {R"({"enabled":tru)", kTruncated},
      {R"({"pid":[1,[2)", kTruncated},
      {"nul", kTruncated},
      {R"({pid:1})", "JSON inválido: caractere 'p' inesperado na posição 2"},
      {R"({"pid":01})", "JSON inválido: caractere '1' inesperado na posição 9"},
      {R"({"pid":1,})", "JSON inválido: caractere '}' inesperado na posição 10"},
      {R"({'pid':1})", "JSON inválido: caractere ''' inesperado na posição 2"},
      {R"({"pid" 1})", "JSON inválido: caractere '1' inesperado na posição 8"},
      {R"({"pid":1.})", "JSON inválido: caractere '}' inesperado na posição 10"},
      {R"({"pid":1e})", "JSON inválido: caractere '}' inesperado na posição 10"},
      {R"({"pid":+1})", "JSON inválido: caractere '+' inesperado na posição 8"},
      {R"({"enabled":trUe})", "JSON inválido: caractere 'U' inesperado na posição 14"},
      {R"({"name":"\x"})", "JSON inválido: caractere 'x' inesperado na posição 11"},
      {R"({"name":"\u12G4"})", "JSON inválido: caractere 'G' inesperado na posição 14"},
      {"{\"name\":\"a\tb\"}", "JSON inválido: caractere 0x09 inesperado na posição 11"},
      {R"({"pid":[1,]})", "JSON inválido: caractere ']' inesperado na posição 11"},
      {R"({"pid":[1}})", "JSON inválido: caractere '}' inesperado na posição 10"},
      {"\xEF\xBB\xBF{}", "JSON inválido: caractere 0xEF inesperado na posição 1"},  // no BOM
      {"}", "JSON inválido: caractere '}' inesperado na posição 1"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ReadJSON, SeesOnlyTheFirst4096Bytes) {
  // An object that ends after byte 4096 is cut there: truncated input.
  std::string name(kBodyKeepLimit, 'a');
  // The name alone fills the window; with the 9 characters before it and the 2 after it the body
  // has 4107 bytes, so the closing quote is cut off.
  check({R"({"name":")" + name + R"("})", kTruncated});
  // An object that ends on byte 4096 exactly is complete.
  name.resize(kBodyKeepLimit - std::string_view(R"({"name":""})").size());
  // The empty frame has 11 characters, which leaves 4085 for the name, so the closing brace is
  // byte 4096.
  check({R"({"name":")" + name + R"("})", "", with(7, false, name)});
  // Whatever follows byte 4096 is never read, not even to refuse it.
  std::string padded = R"({"pid":3})";
  padded.resize(kBodyKeepLimit, ' ');
  check({padded + "garbage", "", with(3)});
  // The counterpart of the line above: here the x is itself byte 4096, still inside the window,
  // and is refused.
  check({padded.substr(0, kBodyKeepLimit - 1) + "x", kExtraData});
}

TEST(ReadJSON, DeepNestingIsCheckedWithoutRecursion) {
  // 4000 brackets plus the 8 other characters stay within 4096 bytes, so the reader sees the whole
  // value. It is well formed, and only then refused for its type.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  check({R"({"pid":)" + deep + "}", kPidRange});
  // The first 7 characters and 2000 brackets put the wrong brace at position 2008, which shows
  // that the innermost bracket is still remembered at that depth.
  check({R"({"pid":)" + std::string(2000, '[') + "}",
         "JSON inválido: caractere '}' inesperado "
         "na posição 2008"});
  // Past the window the nesting is simply cut off.
  check({std::string(10000, '['), kTruncated});
}

TEST(ReadJSON, DecodesIntoRequestRecordsWithoutAnHttpRequest) {
  Target t;
  // The text and the table are passed directly, so the caller needs no request object and builds
  // the table itself.
  ASSERT_TRUE(decodeJSON(R"({"pid":9})", jsonFields(t)));
  EXPECT_EQ(t.PID, 9u);
}

// ---- nested objects and required members ----

struct Outer {
  bool On = false;
  Target Inner;
  bool operator==(const Outer&) const = default;
};

// Builds the table step by step, since required() applies to the member added just before it. The
// inner record's own table is nested under its key, and its members stay optional.
JsonFields jsonFields(Outer& o) {
  JsonFields f;
  f.member("on", o.On).required();
  f.member("inner", jsonFields(o.Inner)).required();
  return f;
}

TEST(ReadJSON, NestedObjectsAreReadAsStrictlyAsTheBodyAndRequiredMembersMustBeSent) {
  // An empty inner object satisfies "required", but a null does not: it counts as not sent. When
  // both members are missing, "on" is reported, the first in the table. Inside the inner object
  // only that record's keys are known, so a second "inner" there is refused.
  const struct {
    std::string body;
    std::string error;  // empty: accepted
    Outer result = {};
  } cases[] = {
      {R"({"on":true,"inner":{"name":"x","pid":3}})", "", {true, with(3, false, "x")}},
      {R"( { "INNER" : { } , "on" : false } )", "", {false, with(7)}},
      {R"({"on":true,"inner":{"name":"x","inner":{}}})",
       "campo desconhecido no corpo JSON: \"inner\""},
      {R"({"on":true,"inner":{"pid":-1}})", kPidRange},
      {R"({"on":true,"inner":[]})", "o campo \"inner\" deve ser um objeto"},
      {R"({"on":true,"inner":"{}"})", "o campo \"inner\" deve ser um objeto"},
      {R"({"on":true})", "o campo \"inner\" é obrigatório"},
      {R"({"on":true,"inner":null})", "o campo \"inner\" é obrigatório"},
      {R"({"inner":{}})", "o campo \"on\" é obrigatório"},
      {"null", "o campo \"on\" é obrigatório"},
      {"{}", "o campo \"on\" é obrigatório"},
      // Type errors come before missing members; trailing data after both.
      {R"({"inner":{"enabled":1}})", kBoolType},
      {R"({"on":true,"inner":{}} x)", kExtraData},
      {R"({"on":true,"inner":{"name":"x"})", kTruncated},
      {R"({"on":true,"inner":{"name":"x"]})",
       "JSON inválido: caractere ']' inesperado na posição 31"},
  };
  // The same steps as check(), written out because the record type differs. A failed ASSERT here
  // ends the whole test, so later rows are not tried.
  for (const auto& k : cases) {
    HttpRequest req;
    req.body = k.body;
    Outer o;
    const auto read = readJSON(req, o);
    if (k.error.empty()) {
      ASSERT_TRUE(read.has_value()) << k.body << " -> " << read.error().Message;
      EXPECT_EQ(o, k.result) << k.body;
    } else {
      ASSERT_FALSE(read.has_value()) << k.body;
      EXPECT_EQ(read.error().Message, k.error) << k.body;
    }
  }
}

}  // namespace
}  // namespace pavenor
