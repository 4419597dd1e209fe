// Request bodies against the field set of each endpoint that reads one.
#include "fuzz_support.h"
#include "web/api_actions.h"
#include "web/api_read.h"
#include "web/json_reader.h"

using namespace pavenor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzzing::asText(data, size);

  selectRequest select{7};
  gpuRequest gpu;
  DiscordProfile discord;
  // The profile endpoint's record is private to it; the same three members.
  std::string name = "antes";
  bool boost = false, power = false;
  JsonFields apply;
  apply.member("name", name).member("boost", boost).member("power", power);

  const JsonFields sets[] = {jsonFields(select), jsonFields(gpu), jsonFields(discord), apply};
  for (const JsonFields& fields : sets) {
    const auto decoded = decodeJSON(body, fields);
    fuzzing::require(decoded || !decoded.error().Message.empty(), "a refusal says why");
  }
  // Each byte of a text decodes to at most three (a replacement character), escapes to less.
  fuzzing::require(name == "antes" || name.size() <= size * 3, "a decoded text stays bounded");
  return 0;
}
