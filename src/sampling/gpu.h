#pragma once
// The optional GPU reading: the WDDM GPU-engine utilisation counters summed for 3D and for video
// encoding into a GPUData record, read in-process where the system offers the counters, else by
// powershell.exe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "os/os.h"

namespace pavenor {

inline constexpr std::chrono::milliseconds kGpuTimeLimit{7000};
inline constexpr const char* kGpuProgram = "powershell.exe";
inline constexpr const char* kGpuCommand =
    "$ErrorActionPreference='Stop'; $x=Get-CimInstance -ClassName "
    "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine -ErrorAction Stop; $a=@($x | "
    "Where-Object {$_.Name -match 'engtype_3D'}); $b=@($x | Where-Object {$_.Name -match "
    "'engtype_VideoEncode'}); if ($a.Count -eq 0 -and $b.Count -eq 0) {throw 'sem contadores GPU "
    "WDDM'}; $v3=0.0;$ve=0.0;foreach($i in $a){$v3 += [double]$i.UtilizationPercentage}; "
    "foreach($i in $b){$ve += [double]$i.UtilizationPercentage}; "
    "@{usage3d=[Math]::Min(100,$v3);encode=[Math]::Min(100,$ve)} | ConvertTo-Json -Compress";

inline constexpr const char* kGpuReadMessage =
    "Estimativa agregada dos contadores WDDM (não equivale ao uso total da placa).";
inline constexpr const char* kGpuUnavailableMessage =
    "Contadores WDDM indisponíveis neste PC (leitura opcional).";
inline constexpr const char* kGpuUnreadableMessage = "Dados GPU não puderam ser interpretados.";

// The two sums the command prints.
struct GpuFigures {
  double Usage3D = 0;
  double Encode = 0;
};

// One JSON object (white space around it allowed) with the numbers "usage3d" and "encode";
// other keys are ignored and a missing one counts as 0. Nothing when it is anything else.
std::optional<GpuFigures> parseGpuOutput(std::string_view output);

// One reading, bounded by kGpuTimeLimit from start to the last byte of output.
GPUData collectGPU(Os& os);

// What the in-process counters' instances add up to, before any cap.
struct GpuEngineSums {
  bool Found = false;  // some instance is a 3D or a video-encode engine
  GpuShare Total;
  std::vector<GpuProcessLoad> Processes;  // by ascending PID; PIDs with such an engine only
};

// The PID an engine instance's name carries ("pid_1234_luid_..."), letter case ignored; nothing
// when it carries none that fits in 32 bits.
std::optional<uint32_t> enginePid(std::string_view instance);

// Sums, as the PowerShell command does, the instances whose name contains "engtype_3D" and those
// whose name contains "engtype_VideoEncode" (letter case ignored), in total and per PID. Values
// that are not finite count as 0.
GpuEngineSums sumGpuEngines(const std::vector<CounterSample>& instances);

// The record of an in-process reading taken at `now`: the same as collectGPU makes from the
// same sums.
GPUData gpuRecord(const GpuShare& total, const LocalTime& now);

// The share of the processes `pids` in `loads`, each figure capped as the totals are.
GpuShare shareOf(const std::vector<GpuProcessLoad>& loads, const std::vector<uint32_t>& pids);

}  // namespace pavenor
