// A stand-in for Windows's pdh.dll, for the end-to-end tests under Wine: put in the prefix's
// system32 and loaded with WINEDLLOVERRIDES=pdh=n, it serves scripted "GPU Engine" instances
// to the program's in-process GPU reading and records every call.
//
// PAVENOR_FAKE_PDH names a JSON scenario file, read at every call so a test can change it
// between readings:
//   {"instances": [["pid_1234_luid_0x00000000_0x0000A18D_phys_0_eng_0_engtype_3D", 42.5], ...],
//    "fail": "open" | "counter" | "collect" | "read",    absent: nothing fails
//    "tooSmall": "more",                                 absent: "invalid" (see below)
//    "log": "path"}                                      default: the scenario path + ".log"
// Each collection takes the instances as the scenario has them then; a reading serves those of
// the latest collection, and, as a rate counter does, none valid before the second one. Every
// call is appended to the log as one JSON object per line, {"call": "PdhCollectQueryData"}.
// PdhGetFormattedCounterArrayW keeps its documented contract: a size of 0 answers PDH_MORE_DATA
// with the size needed; a non-zero size that is too small answers PDH_INVALID_ARGUMENT, as some
// releases do, or with "tooSmall": "more" PDH_MORE_DATA leaving the size as it was given.
// Unset, or a missing file: the counter does not exist. Unix paths ("/tmp/...") are accepted.
#include <windows.h>

#include <pdhmsg.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture_util.h"

using nlohmann::ordered_json;

namespace {

// The parts of pdh.h the program uses, declared here: the header's own declarations import them.
using PDH_STATUS = LONG;
constexpr DWORD kFmtDouble = 0x00000200;
struct FmtCounterValue {
  DWORD CStatus;
  union {
    LONG longValue;
    double doubleValue;
    LONGLONG largeValue;
    LPCSTR AnsiStringValue;
    LPCWSTR WideStringValue;
  };
};
struct FmtCounterValueItemW {
  LPWSTR szName;
  FmtCounterValue FmtValue;
};

constexpr wchar_t kEnginePath[] = L"\\GPU Engine(*)\\Utilization Percentage";

struct Query {
  int collections = 0;
  std::vector<std::pair<std::wstring, double>> instances;  // of the latest collection
};

std::mutex mu;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The scenario as it is now; null when there is none or it cannot be read.
ordered_json scenario(std::string* path = nullptr) {
  const char* env = std::getenv("PAVENOR_FAKE_PDH");
  if (!env || !*env) return nullptr;
  const std::string p = fixture::localPath(env);
  if (path) *path = p;
  std::ifstream in(p, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str(), nullptr, false);
}

// Appends one call to the log and gives the scenario it ran under.
ordered_json record(ordered_json line) {
  std::string path;
  ordered_json s = scenario(&path);
  if (s.is_discarded() || s.is_null()) return nullptr;
  const std::string log =
      s.contains("log") ? fixture::localPath(s["log"].get<std::string>()) : path + ".log";
  std::ofstream(log, std::ios::binary | std::ios::app) << line.dump() << "\n";
  return s;
}

bool fails(const ordered_json& s, const char* what) {
  return s.is_object() && s.value("fail", "") == what;
}

}  // namespace

extern "C" {

__declspec(dllexport) PDH_STATUS WINAPI PdhOpenQueryW(LPCWSTR, DWORD_PTR, HANDLE* query) {
  std::lock_guard lock(mu);
  const ordered_json s = record({{"call", "PdhOpenQueryW"}});
  if (fails(s, "open")) return PDH_INVALID_ARGUMENT;
  *query = new Query;
  return ERROR_SUCCESS;
}

__declspec(dllexport) PDH_STATUS WINAPI
    PdhAddEnglishCounterW(HANDLE query, LPCWSTR path, DWORD_PTR, HANDLE* counter) {
  std::lock_guard lock(mu);
  const ordered_json s = record({{"call", "PdhAddEnglishCounterW"}, {"path", narrow(path)}});
  if (s.is_null() || fails(s, "counter") || std::wstring(path) != kEnginePath) {
    return PDH_CSTATUS_NO_OBJECT;
  }
  *counter = query;  // the query's one counter
  return ERROR_SUCCESS;
}

__declspec(dllexport) PDH_STATUS WINAPI PdhCollectQueryData(HANDLE query) {
  std::lock_guard lock(mu);
  const ordered_json s = record({{"call", "PdhCollectQueryData"}});
  if (fails(s, "collect")) return PDH_NO_DATA;
  auto* q = static_cast<Query*>(query);
  q->instances.clear();
  if (s.is_object() && s.contains("instances")) {
    for (const auto& i : s["instances"]) {
      q->instances.emplace_back(widen(i.at(0).get<std::string>()), i.at(1).get<double>());
    }
  }
  ++q->collections;
  return ERROR_SUCCESS;
}

__declspec(dllexport) PDH_STATUS WINAPI
    PdhGetFormattedCounterArrayW(HANDLE counter, DWORD format, DWORD* bytes, DWORD* count,
                                 void* buffer) {
  std::lock_guard lock(mu);
  const ordered_json s = record({{"call", "PdhGetFormattedCounterArrayW"},
                                 {"format", format},
                                 {"sized", buffer == nullptr},
                                 {"bytes", bytes ? *bytes : 0}});
  if (fails(s, "read")) return PDH_INVALID_DATA;
  if (!(format & kFmtDouble) || !bytes || !count) return PDH_INVALID_ARGUMENT;
  const auto* q = static_cast<const Query*>(counter);
  size_t need = q->instances.size() * sizeof(FmtCounterValueItemW);
  for (const auto& [name, value] : q->instances) need += (name.size() + 1) * sizeof(wchar_t);
  if (need != 0 && *bytes == 0) {
    // The documented way to learn the size.
    *bytes = static_cast<DWORD>(need);
    *count = static_cast<DWORD>(q->instances.size());
    return PDH_MORE_DATA;
  }
  if (need != 0 && (!buffer || *bytes < need)) {
    // Too small but not zero: some releases refuse the argument; the others answer
    // PDH_MORE_DATA with a size the documentation says not to rely on (here: the one given).
    if (s.is_object() && s.value("tooSmall", "") == "more") return PDH_MORE_DATA;
    return PDH_INVALID_ARGUMENT;
  }
  *count = static_cast<DWORD>(q->instances.size());
  *bytes = static_cast<DWORD>(need);
  auto* items = static_cast<FmtCounterValueItemW*>(buffer);
  auto* names = reinterpret_cast<wchar_t*>(items + q->instances.size());
  for (size_t i = 0; i < q->instances.size(); ++i) {
    const auto& [name, value] = q->instances[i];
    items[i].szName = names;
    names = std::copy(name.begin(), name.end(), names);
    *names++ = L'\0';
    items[i].FmtValue.CStatus = q->collections < 2 ? PDH_CSTATUS_INVALID_DATA : ERROR_SUCCESS;
    items[i].FmtValue.doubleValue = q->collections < 2 ? 0 : value;
  }
  return ERROR_SUCCESS;
}

__declspec(dllexport) PDH_STATUS WINAPI PdhCloseQuery(HANDLE query) {
  std::lock_guard lock(mu);
  record({{"call", "PdhCloseQuery"}});
  delete static_cast<Query*>(query);
  return ERROR_SUCCESS;
}

}  // extern "C"
