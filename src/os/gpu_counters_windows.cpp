// The GPU engines' utilisation through PDH, the way task managers read it, instead of a
// powershell.exe start per reading. pdh.dll is taken from System32 at first use, never from the
// executable's folder, and is not among the executable's imports.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <pdh.h>
#include <pdhmsg.h>

#include <cstdio>

namespace pavenor {

namespace {

constexpr wchar_t kEngineCounterPath[] = L"\\GPU Engine(*)\\Utilization Percentage";
// The header gives PDH's statuses as DWORD, its functions return them as LONG.
constexpr auto kMoreData = static_cast<PDH_STATUS>(PDH_MORE_DATA);

std::string pdhText(const char* call, PDH_STATUS status) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: PDH status 0x%08lX", call,
                static_cast<unsigned long>(status));
  return text;
}

// The functions of pdh.dll this layer calls; all null when the DLL or one of them is missing.
struct Pdh {
  decltype(&PdhOpenQueryW) openQuery = nullptr;
  decltype(&PdhAddEnglishCounterW) addEnglishCounter = nullptr;
  decltype(&PdhCollectQueryData) collectQueryData = nullptr;
  decltype(&PdhGetFormattedCounterArrayW) getFormattedCounterArray = nullptr;
  decltype(&PdhCloseQuery) closeQuery = nullptr;
  uint32_t loadError = 0;  // why they are missing
};

const Pdh& pdh() {
  static const Pdh functions = [] {
    Pdh f;
    const auto take = [&f]<class T>(T& to, const char* name) {
      if (f.loadError) return;
      to = reinterpret_cast<T>(systemFunction(L"pdh.dll", name));
      if (!to) f.loadError = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
    };
    take(f.openQuery, "PdhOpenQueryW");
    take(f.addEnglishCounter, "PdhAddEnglishCounterW");
    take(f.collectQueryData, "PdhCollectQueryData");
    take(f.getFormattedCounterArray, "PdhGetFormattedCounterArrayW");
    take(f.closeQuery, "PdhCloseQuery");
    if (f.loadError) f = Pdh{.loadError = f.loadError};
    return f;
  }();
  return functions;
}

class PdhGpuEngineCounters : public GpuEngineCounters {
 public:
  PdhGpuEngineCounters(PDH_HQUERY query, PDH_HCOUNTER counter) : query_(query), counter_(counter) {}
  ~PdhGpuEngineCounters() override { pdh().closeQuery(query_); }
  PdhGpuEngineCounters(const PdhGpuEngineCounters&) = delete;
  PdhGpuEngineCounters& operator=(const PdhGpuEngineCounters&) = delete;

  std::expected<void, Error> collect() override {
    const PDH_STATUS st = pdh().collectQueryData(query_);
    if (st != ERROR_SUCCESS)
      return std::unexpected(Error::text(pdhText("PdhCollectQueryData", st)));
    return {};
  }

  std::expected<std::vector<CounterSample>, Error> read() override {
    DWORD count = 0;
    // Sized by the first call; the array cannot change until the next collection, so a second
    // PDH_MORE_DATA is an error like any other. The storage is kept for the next reading.
    PDH_STATUS st = kMoreData;
    for (int attempt = 0; attempt < 2 && st == kMoreData; ++attempt) {
      DWORD bytes = static_cast<DWORD>(buffer_.size() * sizeof buffer_[0]);
      st = pdh().getFormattedCounterArray(counter_, PDH_FMT_DOUBLE, &bytes, &count, items());
      if (st == kMoreData) buffer_.resize((bytes + sizeof buffer_[0] - 1) / sizeof buffer_[0]);
    }
    if (st != ERROR_SUCCESS) {
      return std::unexpected(Error::text(pdhText("PdhGetFormattedCounterArrayW", st)));
    }
    std::vector<CounterSample> out;
    out.reserve(count);
    const PDH_FMT_COUNTERVALUE_ITEM_W* item = items();
    for (DWORD i = 0; i < count; ++i) {
      const PDH_FMT_COUNTERVALUE& v = item[i].FmtValue;
      if (v.CStatus != PDH_CSTATUS_VALID_DATA && v.CStatus != PDH_CSTATUS_NEW_DATA) continue;
      if (!item[i].szName) continue;
      out.push_back(CounterSample{narrow(item[i].szName, wcslen(item[i].szName)), v.doubleValue});
    }
    return out;
  }

 private:
  PDH_FMT_COUNTERVALUE_ITEM_W* items() {
    return buffer_.empty() ? nullptr
                           : reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer_.data());
  }

  PDH_HQUERY query_;
  PDH_HCOUNTER counter_;
  std::vector<uint64_t> buffer_;  // the items, then their names; aligned for the items
};

}  // namespace

std::expected<std::unique_ptr<GpuEngineCounters>, Error> WindowsOs::openGpuEngineCounters() {
  const Pdh& f = pdh();
  if (f.loadError) return std::unexpected(win32Error(f.loadError).wrap("pdh.dll: "));
  PDH_HQUERY query = nullptr;
  if (const PDH_STATUS st = f.openQuery(nullptr, 0, &query); st != ERROR_SUCCESS) {
    return std::unexpected(Error::text(pdhText("PdhOpenQueryW", st)));
  }
  PDH_HCOUNTER counter = nullptr;
  if (const PDH_STATUS st = f.addEnglishCounter(query, kEngineCounterPath, 0, &counter);
      st != ERROR_SUCCESS) {
    f.closeQuery(query);
    return std::unexpected(Error::text(pdhText("PdhAddEnglishCounterW", st)));
  }
  return std::make_unique<PdhGpuEngineCounters>(query, counter);
}

}  // namespace pavenor
