// state.json bytes through the parser and through start-up's load. Whatever lands in memory,
// written back and loaded again, gives the same journal without a complaint.
#include "core/journal.h"
#include "fuzz_support.h"

using namespace pavenor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::asText(data, size);

  Journal parsed;
  (void)parseJournal(text, parsed);
  Journal again;
  fuzzing::require(!parseJournal(journalText(parsed), again), "written text parses cleanly");
  fuzzing::require(again == parsed, "written text reloads equal");

  // Start-up: load from the data folder, save, load in a fresh run.
  fuzzing::Rig first;
  first.os.files[journalPath(first.c)] = std::string(text);
  loadJournal(first.c);
  fuzzing::require(first.state.journal == parsed, "start-up takes what the parser takes");
  fuzzing::require(saveJournal(first.c).has_value(), "the journal saves");
  fuzzing::Rig second;
  second.os.files[journalPath(second.c)] = first.os.files[journalPath(first.c)];
  loadJournal(second.c);
  fuzzing::require(second.state.journal == parsed, "a saved journal loads equal");
  fuzzing::require(second.os.files.size() == 1, "loading writes nothing");
  return 0;
}
