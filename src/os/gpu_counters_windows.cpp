// The GPU engines' utilisation through PDH, the way task managers read it, instead of a
// powershell.exe start per reading. pdh.dll is taken from System32 at first use, never from the
// executable's folder, and is not among the executable's imports.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <pdh.h>
#include <pdhmsg.h>

#include <cstdio>

#include "os/counter_array.h"

namespace pavenor {

namespace {

constexpr wchar_t kEngineCounterPath[] = L"\\GPU Engine(*)\\Utilization Percentage";
static_assert(kPdhMoreData == PDH_MORE_DATA && kPdhInvalidArgument == PDH_INVALID_ARGUMENT);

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
    // Sized afresh at every reading: instances come and go between collections (a program that
    // starts using the GPU adds several), and a buffer sized for the last ones may be too small.
    uint32_t count = 0;
    const uint32_t st = readCounterArray(
        buffer_, count, [this](uint32_t& bytes, uint32_t& items, uint64_t* storage) {
          DWORD size = bytes;
          DWORD n = 0;
          const PDH_STATUS status = pdh().getFormattedCounterArray(
              counter_, PDH_FMT_DOUBLE, &size, &n,
              reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(storage));
          bytes = size;
          items = n;
          return static_cast<uint32_t>(status);
        });
    if (st != ERROR_SUCCESS) {
      return std::unexpected(
          Error::text(pdhText("PdhGetFormattedCounterArrayW", static_cast<PDH_STATUS>(st))));
    }
    std::vector<CounterSample> out;
    out.reserve(count);
    const auto* item = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer_.data());
    for (uint32_t i = 0; i < count; ++i) {
      const PDH_FMT_COUNTERVALUE& v = item[i].FmtValue;
      if (v.CStatus != PDH_CSTATUS_VALID_DATA && v.CStatus != PDH_CSTATUS_NEW_DATA) continue;
      if (!item[i].szName) continue;
      out.push_back(CounterSample{narrow(item[i].szName, wcslen(item[i].szName)), v.doubleValue});
    }
    return out;
  }

 private:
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
