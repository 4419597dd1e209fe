/*
 * Drives the throttle with a clock the test moves by hand and a sink that collects lines, so the
 * minute's limit is checked without waiting.
 */
#include "web/error_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace pavenor {
namespace {

using namespace std::chrono_literals;

TEST(ErrorThrottleTest, EachKindAtMostOnceAMinuteWithTheCountLeftOut) {
  std::vector<std::string> lines;
  auto now = ErrorThrottle::Clock::time_point{} + 1h;
  ErrorThrottle throttle([&](const std::string& l) { lines.push_back(l); }, [&] { return now; });

  throttle.report("accept", "a1");
  for (int i = 0; i < 1000; ++i) throttle.report("accept", "a-flood");
  throttle.report("handler", "h1");  // another kind has its own minute
  now += 59s;
  throttle.report("accept", "a-late");
  // Now exactly one minute after a1, which is enough: a2 is logged and reports the 1000 floods
  // plus a-late, 1001 in all. The count then restarts, so a3 reports only a-again.
  now += 1s;
  throttle.report("accept", "a2");
  throttle.report("accept", "a-again");
  now += 5min;
  throttle.report("accept", "a3");  // nothing left out since a2 but one
  now += 2min;
  throttle.report("accept", "a4");

  const std::vector<std::string> expected = {
      "a1", "h1", "a2 (1001 more not logged since the previous line)",
      "a3 (1 more not logged since the previous line)", "a4"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace pavenor
