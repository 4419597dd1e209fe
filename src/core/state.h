#pragma once
// The controller state: one per process, reached by every thread, guarded by `mu`.

#include <cstdint>
#include <mutex>
#include <string>

#include "core/journal.h"
#include "core/records.h"
#include "core/stop_signal.h"
#include "core/version.h"

namespace pavenor {

inline constexpr const char* kGpuOffMessage = "Leitura opcional desativada";
inline constexpr const char* kNoProfile = "Nenhum perfil ativo";
inline constexpr const char* kDiscordMonitoring = "Monitoramento";

struct State {
  State(std::string token, std::string folder)
      : token(std::move(token)), folder(std::move(folder)) {
    gpu.Message = kGpuOffMessage;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mu;                  // guards every member below but token, folder, stop, stopOnce
  uint32_t selected = 0;          // followed LIVE Studio PID; 0 for none
  Metrics latest;                 // the last stored sample
  GPUData gpu;                    // the GPU reading or its status message
  Journal journal;                // what must be undone
  AppliedProfile profile;         // LIVE Studio profile last applied
  DiscordProfile discordProfile;  // Discord mode last applied
  const std::string token;        // session token, 48 lower-case hex digits
  const std::string folder;       // data folder
  StopSignal stop;                // fired once to end the program
  std::once_flag stopOnce;
  bool gpuEnabled = false;  // the user switched the GPU reading on
  bool gpuRunning = false;  // a GPU reading task is in flight

  // Fires `stop` at most once, whoever calls it.
  void fireStop() {
    std::call_once(stopOnce, [this] { stop.fire(); });
  }
};

}  // namespace pavenor
