/*
 * Compares the JSON text for numbers, strings and nested containers character by character, so
 * that a changed number format, escape or comma placement fails a test.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pavenor {
namespace {

TEST(JsonWriter, NumbersUseShortestPlainForm) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},        {100, "100"},   {12.5, "12.5"},         {0.1, "0.1"},
      {99.9, "99.9"},  {-3, "-3"},     {1e6, "1000000"},       {123456789.5, "123456789.5"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {2.5e-10, "2.5e-10"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatJsonNumber(value), text) << value;
  // JSON has no NaN, so a number has to take its place.
  EXPECT_EQ(formatJsonNumber(std::numeric_limits<double>::quiet_NaN()), "0");
}

TEST(JsonWriter, EscapesMarkupSeparatorsAndControls) {
  std::string out;
  // The last two characters are U+2028 and U+2029, which older JavaScript takes as line ends.
  appendJsonString(out, "a<b>&\"\\\n\t\x01 ação \xE2\x80\xA8\xE2\x80\xA9");
  EXPECT_EQ(out, "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\t\\u0001 ação \\u2028\\u2029\"");
  out.clear();
  // \xFF never occurs in UTF-8 and \xC3 lacks its second byte; each becomes one U+FFFD.
  appendJsonString(out, "bad\xFFutf8\xC3");
  EXPECT_EQ(out, "\"bad\\ufffdutf8\\ufffd\"");
}

TEST(JsonWriter, NestsWithCommasInOrder) {
  JsonWriter w;
  w.beginObject().member("a", 1).key("list").beginArray();
  w.value(true).beginObject().endObject().null().endArray();
  w.member("s", "x").member("u", uint32_t{4294967295u}).endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"list":[true,{},null],"s":"x","u":4294967295})");
}

}  // namespace
}  // namespace pavenor
