#pragma once
// The optional GPU reading: powershell.exe sums the WDDM GPU-engine utilisation counters for 3D
// and for video encoding, and its output becomes a GPUData record.

#include <chrono>
#include <optional>
#include <string_view>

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

}  // namespace pavenor
