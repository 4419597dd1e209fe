#pragma once
// The controller state: one per process, reached by every thread, guarded by `mu`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/journal.h"
#include "core/records.h"
#include "core/stop_signal.h"
#include "core/version.h"
#include "os/os.h"

namespace pavenor {

inline constexpr const char* kGpuOffMessage = "Leitura opcional desativada";
inline constexpr const char* kNoProfile = "Nenhum perfil ativo";
inline constexpr const char* kDiscordMonitoring = "Monitoramento";

// The state's lock, able to hand itself over within one thread: `tryHold` takes it only if it
// is free and leaves it to the same thread's next lock(), so a handler can be run on a thread
// that must never wait for it (the server's I/O thread) exactly as it runs anywhere else.
//
// It also counts the acquisitions that may change the state: every lock() and try_lock() does,
// lockToRead() does not. A reply built from the state under the lock stays valid while the count
// is unchanged, however and wherever the state is changed, so no change site has to say so.
class StateMutex {
 public:
  void lock() {
    take();
    ++generation_;
  }
  bool try_lock() {
    if (!tryTake()) return false;
    ++generation_;
    return true;
  }
  void unlock() { m_.unlock(); }

  // lock() for a holder that changes nothing: the count stays.
  void lockToRead() { take(); }

  // Acquisitions that may have changed the state so far. Read with the lock held.
  uint64_t generation() const { return generation_; }

  // Takes the lock if it is free now, for this thread's next lock(); false when it is busy.
  bool tryHold() {
    if (held_ == this || !m_.try_lock()) return false;
    held_ = this;
    return true;
  }
  // Gives back a hold that no lock() took up; nothing otherwise.
  void dropHold() {
    if (held_ != this) return;
    held_ = nullptr;
    m_.unlock();
  }

 private:
  void take() {
    if (held_ == this) {
      held_ = nullptr;
      return;
    }
    m_.lock();
  }
  bool tryTake() {
    if (held_ == this) {
      held_ = nullptr;
      return true;
    }
    return m_.try_lock();
  }

  std::mutex m_;
  uint64_t generation_ = 0;  // under m_
  static inline thread_local StateMutex* held_ = nullptr;
};

// Holds the state lock for reading only (see StateMutex::lockToRead).
class StateReadLock {
 public:
  explicit StateReadLock(StateMutex& mu) : mu_(mu) { mu_.lockToRead(); }
  ~StateReadLock() { mu_.unlock(); }
  StateReadLock(const StateReadLock&) = delete;
  StateReadLock& operator=(const StateReadLock&) = delete;

 private:
  StateMutex& mu_;
};

// The in-process GPU counters of one switch-on period. Opened once the switch is turned on (the
// first sample starts the rate), read at each GPU tick, closed when the switch is turned off (a
// fresh record replaces this one) and at exit. Once they fail, the PowerShell command reads for
// the rest of the period.
struct GpuCounterState {
  enum class Stage { Unopened, Opening, Open, Failed };
  Stage stage = Stage::Unopened;
  std::shared_ptr<GpuEngineCounters> counters;  // while Open; a reading in flight shares it
  bool tickWaiting = false;                     // a GPU tick fell due while they were being opened
  // Each process's load in the latest in-process reading stored; none after a PowerShell one.
  std::optional<std::vector<GpuProcessLoad>> processes;
};

struct State {
  State(std::string token, std::string folder)
      : token(std::move(token)), folder(std::move(folder)) {
    gpu.Message = kGpuOffMessage;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The system is ending the program within a time limit: an operation in progress makes no
  // further change of the power plan. Set and read without the lock.
  std::atomic<bool> ending{false};

  StateMutex mu;                  // guards every member below but token, folder, stop, stopOnce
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
  bool gpuEnabled = false;      // the user switched the GPU reading on
  bool gpuRunning = false;      // a GPU reading task is in flight
  GpuCounterState gpuCounters;  // the in-process GPU counters of the current switch-on period
  bool closing = false;         // the program is ending: no setting may be changed any more
  AutoSettings autoSettings;    // the automatic mode's setting, as kept in settings.json
  AutoTrack autoTrack;          // the automatic mode's view of the samples
  // The settings kept in settings.json beside the automatic mode's once changed.
  OptionalSettings optionalSettings;
  // Tells the running live's record what was just done (kind, text). Set at start before any
  // other thread exists; empty where no record is kept.
  std::function<void(std::string_view, std::string_view)> liveEvent;

  // Fires `stop` at most once, whoever calls it.
  void fireStop() {
    std::call_once(stopOnce, [this] { stop.fire(); });
  }
};

}  // namespace pavenor
