#pragma once
// Strict reading of a small JSON request body into a record: exactly one value, only known
// keys (matched exactly, else without regard to letter case), typed and range-checked members.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/error.h"

namespace pavenor {

inline constexpr const char* kExtraData = "corpo JSON com dados extras";

// The members of one target record, each bound to the variable it fills. A record offers
// `JsonFields jsonFields(Record&)` so that readJSON can decode into it.
class JsonFields {
 public:
  JsonFields& member(std::string_view key, bool& out);
  JsonFields& member(std::string_view key, std::string& out);
  JsonFields& member(std::string_view key, uint32_t& out);      // integer 0 ... 2^32-1 only
  JsonFields& member(std::string_view key, JsonFields nested);  // an object, read the same way
  // The member added last must be sent, and not as null.
  JsonFields& required();

  struct Member {
    std::string_view key;
    std::variant<bool*, std::string*, uint32_t*, std::shared_ptr<const JsonFields>> out;
    bool required = false;
  };
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

// Decodes one JSON value from `input` into `fields`: an object of known keys, or null (which
// changes nothing). After the value only white space may follow, else kExtraData.
std::expected<void, Error> decodeJSON(std::string_view input, const JsonFields& fields);

}  // namespace pavenor
