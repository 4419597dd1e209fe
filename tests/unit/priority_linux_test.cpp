// Guarded priority changes against real processes through the Linux OS layer.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstring>

#include <fstream>
#include <functional>
#include <future>

#include "core/controller.h"
#include "core/journal.h"
#include "os/os_linux.h"
#include "tuning/priority.h"
#include "tuning/profiles.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using namespace std::chrono_literals;
using testing::Reaped;
using testing::Spawned;
using testing::spawnWithPid;
using testing::TempDir;

int niceOf(uint32_t pid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
}

// The calling thread without CAP_SYS_NICE and the process without a nice allowance, as an
// ordinary user runs: raising any priority is refused. Restored when destroyed.
class WithoutNicePrivilege {
 public:
  WithoutNicePrivilege() {
    ::getrlimit(RLIMIT_NICE, &limit_);
    rlimit none = limit_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NICE, &none);
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    reduced[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    captured_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutNicePrivilege() {
    if (captured_) ::syscall(SYS_capset, &header_, saved_);
    ::setrlimit(RLIMIT_NICE, &limit_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  rlimit limit_{};
  bool captured_ = false;
};

// A second thread of the test process, waiting until the end of the test.
class Worker {
 public:
  Worker() {
    thread_ = std::thread([this] {
      started_.set_value(static_cast<uint32_t>(::gettid()));
      release_.get_future().wait();
    });
    tid_ = started_.get_future().get();
  }
  ~Worker() {
    release_.set_value();
    thread_.join();
  }
  uint32_t tid() const { return tid_; }

 private:
  std::promise<uint32_t> started_;
  std::promise<void> release_;
  std::thread thread_;
  uint32_t tid_ = 0;
};

class PriorityLinux : public ::testing::Test {
 protected:
  TempDir dir;
  std::string live = dir.copy("/bin/sleep", "TikTok LIVE Studio.exe");
  LinuxOs os;
};

TEST_F(PriorityLinux, IdentifiesAndChangesTheSameInstance) {
  Spawned p(live, {"60"});
  ASSERT_TRUE(p.started());
  const auto id = processIdentity(os, p.pid());
  ASSERT_TRUE(id) << id.error().Message;
  const auto again = processIdentity(os, p.pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Started, id->Started);

  ASSERT_TRUE(setPriorityChecked(os, p.pid(), id->Started, kBelowNormalPriorityClass));
  EXPECT_EQ(niceOf(p.pid()), 10);
  EXPECT_EQ(processIdentity(os, p.pid())->Priority, kBelowNormalPriorityClass);
  // The class it already has.
  EXPECT_TRUE(setPriorityChecked(os, p.pid(), id->Started, kBelowNormalPriorityClass));
}

TEST_F(PriorityLinux, ReusedPIDIsRefusedAndTheNewProcessUntouched) {
  const std::string other = dir.copy("/bin/sleep", "other.exe");
  Spawned first(live, {"60"});
  ASSERT_TRUE(first.started());
  const uint32_t pid = first.pid();
  const auto id = processIdentity(os, pid);
  ASSERT_TRUE(id);
  first.end();
  std::this_thread::sleep_for(50ms);  // creation times count in clock ticks

  Reaped reused{spawnWithPid(static_cast<pid_t>(pid), other)};
  Spawned fallback(other, {"60"});
  // Where the system will not hand out a chosen PID, another live process stands in: to the
  // check, a recorded creation time that is not the current one is the same situation.
  const uint32_t target = reused.pid > 0 ? pid : fallback.pid();
  if (reused.pid <= 0) std::cout << "[ note ] PID reuse unavailable; stale identity used\n";
  ASSERT_TRUE(testing::eventually([&] {
    const auto now = processIdentity(os, target);
    return now && now->Started != id->Started;
  }));
  const int niceBefore = niceOf(target);

  const auto set = setPriorityChecked(os, target, id->Started, kBelowNormalPriorityClass);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message, "processo reiniciado: prioridade não modificada");
  EXPECT_EQ(set.error().Code, std::nullopt);
  EXPECT_EQ(niceOf(target), niceBefore);
  EXPECT_EQ(explainPriorityError(target, set.error()),
            "Prioridade do PID " + std::to_string(target) +
                " não alterada: processo reiniciado: prioridade não modificada");
}

TEST_F(PriorityLinux, RaisingWithoutPrivilegeIsAccessDenied) {
  Spawned p(live, {"60"});
  ASSERT_TRUE(p.started());
  const auto id = processIdentity(os, p.pid());
  ASSERT_TRUE(id);
  const int niceBefore = niceOf(p.pid());

  std::expected<void, Error> set;
  {
    WithoutNicePrivilege unprivileged;
    set = setPriorityChecked(os, p.pid(), id->Started, kAboveNormalPriorityClass);
  }
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Message.starts_with("sem permissão para prioridade: "))
      << set.error().Message;
  EXPECT_TRUE(set.error().isAccessDenied());
  EXPECT_EQ(niceOf(p.pid()), niceBefore);
  EXPECT_EQ(explainPriorityError(p.pid(), set.error()),
            "Prioridade do PID " + std::to_string(p.pid()) +
                " não alterada: acesso negado. Você pode fechar o otimizador e testá-lo como "
                "administrador. Se continuar bloqueado, desative 'Elevar prioridade'; não é "
                "necessário alterar a proteção do Windows.");
}

TEST_F(PriorityLinux, VanishedProcessGivesTheSystemsMessage) {
  Spawned p(live, {"60"});
  ASSERT_TRUE(p.started());
  const uint32_t pid = p.pid();
  const auto id = processIdentity(os, pid);
  ASSERT_TRUE(id);
  p.end();

  const std::string opening =
      "não foi possível acessar o processo " + std::to_string(pid) + ": " + std::strerror(ESRCH);
  const auto gone = processIdentity(os, pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message, opening);
  EXPECT_EQ(gone.error().Code, kErrorInvalidParameter);
  EXPECT_EQ(explainPriorityError(pid, gone.error()),
            "Prioridade do PID " + std::to_string(pid) + " não alterada: " + opening);

  const auto set = setPriorityChecked(os, pid, id->Started, kBelowNormalPriorityClass);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message, opening);
}

// Several nice values fall into one class: a process at nice 5 reads as below normal, whose own
// value is 10. Restored, it is at 5 again.
TEST_F(PriorityLinux, RestorationPutsBackTheExactNiceValue) {
  Spawned p(live, {"60"});
  ASSERT_TRUE(p.started());
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(p.pid()), 5), 0);
  ASSERT_TRUE(os.createDirectories(dir.path() + "/data"));
  Logger log(os);
  State state("t", dir.path() + "/data");
  Controller c{state, os, log, 1};
  state.selected = p.pid();

  const Outcome applied = applyProfile(c, "Personalizado", true, false);
  ASSERT_TRUE(applied.OK) << applied.Message << applied.Warning;
  EXPECT_EQ(niceOf(p.pid()), -5);
  EXPECT_EQ(state.journal.Priorities.at(0).Priority, kBelowNormalPriorityClass);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/threads.json"));

  EXPECT_TRUE(restore(c).OK);
  EXPECT_EQ(niceOf(p.pid()), 5);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/threads.json"));
}

// Threads set apart (here this process's own: a second thread at nice 3) are read and put back
// one by one.
TEST_F(PriorityLinux, ThreadNicesAreReadAndPutBackOneByOne) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  Worker worker;
  const uint32_t workerTid = worker.tid();
  const int mainNice = niceOf(self);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, workerTid, 3), 0);

  auto handle = os.openProcess(self, kProcessSetInformation | kProcessQueryLimited);
  ASSERT_TRUE(handle);
  const auto before = (*handle)->threadPriorities();
  ASSERT_TRUE(before && *before);
  const auto valueOf = [](const std::vector<ThreadPriority>& list, uint32_t t) {
    for (const auto& x : list) {
      if (x.Thread == t) return std::optional(x.Value);
    }
    return std::optional<int>();
  };
  EXPECT_EQ(valueOf(**before, workerTid), 3);
  EXPECT_EQ(valueOf(**before, self), mainNice);

  ASSERT_TRUE((*handle)->setPriorityClass(kBelowNormalPriorityClass));
  EXPECT_EQ(niceOf(workerTid), 10);
  const auto put = (*handle)->setThreadPriorities(**before, mainNice);
  EXPECT_EQ(niceOf(workerTid), 3);
  EXPECT_EQ(niceOf(self), mainNice);
  ::setpriority(PRIO_PROCESS, workerTid, mainNice);
  EXPECT_TRUE(put) << put.error().Message;
}

// A thread other than the main one that refuses its value fails the change, as the main thread
// does: nothing is counted as put back that is not.
TEST_F(PriorityLinux, AnotherThreadRefusingItsValueIsAFailure) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  if (niceOf(self) != 0) GTEST_SKIP() << "the test process runs at another nice value";
  Worker worker;
  const uint32_t workerTid = worker.tid();
  auto handle = os.openProcess(self, kProcessSetInformation | kProcessQueryLimited);
  ASSERT_TRUE(handle);
  const std::vector<ThreadPriority> recorded{{self, 0}, {workerTid, 0}};
  const std::pair<const char*, std::function<std::expected<void, Error>()>> changes[] = {
      {"exact values", [&] { return (*handle)->setThreadPriorities(recorded, 0); }},
      {"class", [&] { return (*handle)->setPriorityClass(kNormalPriorityClass); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, workerTid, 10), 0);
    std::expected<void, Error> set;
    {
      WithoutNicePrivilege unprivileged;  // lowering the worker's value back is not allowed
      set = change();
    }
    EXPECT_EQ(niceOf(self), 0);
    EXPECT_EQ(niceOf(workerTid), 10);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().isAccessDenied()) << set.error().Message;
  }
  ::setpriority(PRIO_PROCESS, workerTid, 0);
}

// Creation times count from a base that can be carried into another run of the same boot: the
// same process then reads the same creation time whatever /proc/stat's btime says by then.
TEST_F(PriorityLinux, CreationTimesFollowTheAdoptedBase) {
  Spawned p(live, {"60"});
  ASSERT_TRUE(p.started());
  const auto base = os.creationBase();
  ASSERT_TRUE(base);
  std::ifstream bootIdFile("/proc/sys/kernel/random/boot_id");
  std::string bootId;
  bootIdFile >> bootId;
  EXPECT_EQ(base->BootId, bootId);
  const auto first = processIdentity(os, p.pid());
  ASSERT_TRUE(first);

  LinuxOs stepped;  // a later run whose clock reads an hour later
  stepped.useCreationBase({base->BootId, base->BootTime + 36'000'000'000});
  const auto shifted = processIdentity(stepped, p.pid());
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->Started, first->Started + 36'000'000'000);
  stepped.useCreationBase(*base);
  EXPECT_EQ(processIdentity(stepped, p.pid())->Started, first->Started);
}

}  // namespace
}  // namespace pavenor
