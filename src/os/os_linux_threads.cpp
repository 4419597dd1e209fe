// Nice values per thread on Linux. A priority class stands for one nice value, but programs set
// their threads apart (Chromium-based ones do), so the exact values are read and put back here.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>

#include "os/os_linux.h"

namespace pavenor {

// Thread ids listed in /proc/<pid>/task; an error when the folder cannot be read.
std::expected<std::vector<uint32_t>, Error> threadIds(uint32_t pid) {
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return std::unexpected(errnoError(errno == ENOENT ? ESRCH : errno));
  std::vector<uint32_t> ids;
  errno = 0;
  while (const dirent* e = ::readdir(tasks)) {
    uint32_t tid = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec == std::errc() && end == name.data() + name.size()) ids.push_back(tid);
  }
  const int err = errno;
  ::closedir(tasks);
  if (err != 0) return std::unexpected(errnoError(err));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<std::vector<ThreadPriority>, Error> readThreadNices(uint32_t pid) {
  const auto ids = threadIds(pid);
  if (!ids) return std::unexpected(ids.error());
  std::vector<ThreadPriority> out;
  out.reserve(ids->size());
  for (uint32_t tid : *ids) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) {
      if (errno == ESRCH && tid != pid) continue;  // that thread has just ended
      return std::unexpected(errnoError(errno));
    }
    out.push_back({tid, nice});
  }
  return out;
}

std::expected<void, Error> writeThreadNices(uint32_t pid, const std::vector<ThreadPriority>& nices,
                                            int others) {
  const auto valueFor = [&](uint32_t tid) {
    const auto it = std::find_if(nices.begin(), nices.end(),
                                 [&](const ThreadPriority& t) { return t.Thread == tid; });
    return it == nices.end() ? others : it->Value;
  };
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), valueFor(pid)) != 0) {
    return std::unexpected(errnoError(errno));
  }
  const auto ids = threadIds(pid);
  if (!ids) return std::unexpected(ids.error());
  return setOtherThreads(pid, *ids, valueFor);
}

std::expected<void, Error> setOtherThreads(uint32_t pid, const std::vector<uint32_t>& threads,
                                           const std::function<int(uint32_t)>& valueFor) {
  std::expected<void, Error> result;
  for (uint32_t tid : threads) {
    if (tid == pid || ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), valueFor(tid)) == 0) {
      continue;
    }
    // A thread that has just ended needs nothing; any other refusal is the answer, after the
    // rest have been tried.
    if (errno != ESRCH && result) {
      result = std::unexpected(errnoError(errno).wrap("thread " + std::to_string(tid) + ": "));
    }
  }
  return result;
}

}  // namespace pavenor
