/*
 * Pins the exact JSON text of the metric and profile records, the two time formats and the
 * one-time stop signal. Records are filled by hand and compared as whole strings, so a change in
 * member order, number format or escaping fails here. Optional members decide between an empty
 * list, null and no key.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "core/timefmt.h"

namespace pavenor {
namespace {

TEST(Records, StartValuesBeforeTheFirstSample) {
  State st("t", "/f");
  // An engaged but empty list is written as [], while the Discord list, left unset, becomes null.
  st.latest.Processes.emplace();  // as start-up sets it
  // With no values set, the GPU timestamp and the liveGPU object are left out altogether, whereas
  // sampleTime stays as an empty string.
  EXPECT_EQ(toJson(st.latest),
            R"({"cpu":0,"ram":0,"ramUsedGB":0,"ramTotalGB":0,"liveCPU":0,"liveRAMMB":0,)"
            R"("livePID":0,"liveCount":0,"processes":[],)"
            R"("discord":{"running":false,"cpu":0,"ramMB":0,"count":0,"processes":null},)"
            R"("gpu":{"enabled":false,"available":false,"usage3d":0,"videoEncode":0,"message":""},)"
            R"("sampleTime":""})");
  EXPECT_EQ(st.gpu.Message, "Leitura opcional desativada");
}

TEST(Records, FullSampleKeepsMemberOrderAndTimestamp) {
  Metrics m;
  m.CPU = 12.5;
  m.RAM = 62.5;
  m.RAMUsedGB = 10;
  m.RAMTotalGB = 16;
  m.LiveCPU = 2.5;
  m.LiveRAMMB = 512.6;
  m.LivePID = 400;
  m.LiveCount = 3;
  m.Processes = std::vector<ProcessInfo>{{400, "TikTok LIVE Studio.exe"}};
  m.Discord = DiscordMetrics{true, 1.2, 300, 1, std::vector<ProcessInfo>{{7, "Discord.exe"}}};
  m.GPU = GPUData{true, true, 42.5, 100, "x<y", "2026-03-14T21:07:45-03:00"};
  m.SampleTime = "2026-03-14T21:07:45Z";
  EXPECT_EQ(toJson(m), R"({"cpu":12.5,"ram":62.5,"ramUsedGB":10,"ramTotalGB":16,"liveCPU":2.5,)"
                       R"("liveRAMMB":512.6,"livePID":400,"liveCount":3,)"
                       R"("processes":[{"pid":400,"name":"TikTok LIVE Studio.exe"}],)"
                       R"("discord":{"running":true,"cpu":1.2,"ramMB":300,"count":1,)"
                       R"("processes":[{"pid":7,"name":"Discord.exe"}]},)"
                       R"("gpu":{"enabled":true,"available":true,"usage3d":42.5,"videoEncode":100,)"
                       R"("message":"x\u003cy","timestamp":"2026-03-14T21:07:45-03:00"},)"
                       R"("sampleTime":"2026-03-14T21:07:45Z"})");
  // The tree's own GPU share, once known, goes beside the GPU record.
  m.LiveGPU = GpuShare{12.5, 0};
  const std::string json = toJson(m);
  EXPECT_NE(json.find(R"("timestamp":"2026-03-14T21:07:45-03:00"},)"
                      R"("liveGPU":{"usage3d":12.5,"videoEncode":0},"sampleTime")"),
            std::string::npos)
      << json;
  EXPECT_EQ(toJson(AppliedProfile{"Live estável", true, true}),
            R"({"name":"Live estável","boost":true,"power":true})");
  EXPECT_EQ(toJson(DiscordProfile{"Monitoramento", false}),
            R"({"name":"Monitoramento","lowPriority":false})");
}

TEST(Records, Timestamps) {
  EXPECT_EQ(rfc3339({2026, 3, 14, 21, 7, 45, -3 * 3600}), "2026-03-14T21:07:45-03:00");
  EXPECT_EQ(rfc3339({2026, 1, 2, 3, 4, 5, 0}), "2026-01-02T03:04:05Z");
  // The offset is in seconds: 5 * 3600 + 45 * 60 = 20700 gives +05:45, and an offset of 0 is
  // written as Z.
  EXPECT_EQ(rfc3339({2026, 1, 2, 3, 4, 5, 5 * 3600 + 45 * 60}), "2026-01-02T03:04:05+05:45");
  EXPECT_EQ(logStamp({2026, 3, 4, 1, 7, 5, 0}), "2026/03/04 01:07:05");
}

TEST(Records, StopFiresOnce) {
  State st("t", "/f");
  int fired = 0;
  for (int i = 0; i < 3; ++i) std::call_once(st.stopOnce, [&] { ++fired; });
  EXPECT_EQ(fired, 1);
  // Needs a State of its own, since the loop has already used up the once flag in st.
  State other("t", "/f");
  EXPECT_FALSE(other.stop.fired());
  other.fireStop();
  // A repeated call must do no harm and leave the signal fired.
  other.fireStop();
  EXPECT_TRUE(other.stop.fired());
}

}  // namespace
}  // namespace pavenor
