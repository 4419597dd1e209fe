#pragma once
// Compact JSON output shared by every record the program sends: members in the order they are
// written, shortest round-trip numbers, and "<", ">", "&", U+2028, U+2029 escaped so that a
// reply can never be read as markup.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pavenor {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& value(double number);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& value(T number) {
    separate();
    out_ += std::to_string(number);
    return *this;
  }
  JsonWriter& null();

  // Shorthand for key(name).value(v).
  template <class T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

// Appends `text` as a JSON string literal (quotes included) with the escapes above.
void appendJsonString(std::string& out, std::string_view text);
// Shortest decimal text that reads back as the same double; plain notation for 1e-6 <= |x| < 1e21.
std::string formatJsonNumber(double number);

}  // namespace pavenor
