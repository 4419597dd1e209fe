#pragma once
// The network counters of the Linux layer: /proc/net/dev, /proc/net/snmp and /proc/net/route,
// each read through a descriptor kept between samples (as /proc/stat is), and each interface's
// flags and kind from /sys/class/net, also through kept descriptors. The files are those of the
// network namespace the program runs in. Linux only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/net_stats.h"

namespace pavenor::proc {

// One interface line of /proc/net/dev; the name points into the parsed text.
struct NetDevRow {
  std::string_view Name;
  uint64_t Received = 0;
  uint64_t Sent = 0;
};
// Every interface line of /proc/net/dev into `rows` (reused); false when the text does not have
// the file's two header lines or an interface line is malformed.
bool parseNetDev(std::string_view text, std::vector<NetDevRow>& rows);

// OutSegs and RetransSegs of the two "Tcp:" lines of /proc/net/snmp (names, then values).
bool parseTcpSnmp(std::string_view text, TcpSegments& out);

// The interface of the default IPv4 route in /proc/net/route (destination and mask 0, route up),
// the one of lowest metric when there are several; nullopt when there is none.
std::optional<std::string_view> defaultRouteInterface(std::string_view text);

// The kind of an interface from its /sys/class/net entry: the uevent text (DEVTYPE=wlan), whether
// it has a "wireless" folder, and its ARP hardware type (1 is Ethernet).
LinkKind linkKindOf(std::string_view uevent, bool wireless, std::optional<int> arpType);

// A file read whole from its start through a descriptor opened once (opened again by name while
// it cannot be), into a buffer that grows to the file's size.
class KeptWholeFile {
 public:
  explicit KeptWholeFile(std::string path);
  ~KeptWholeFile();
  KeptWholeFile(const KeptWholeFile&) = delete;
  KeptWholeFile& operator=(const KeptWholeFile&) = delete;
  // False when the file cannot be opened or read now.
  bool read(std::string& out);
  // Forgets the descriptor (the file may have been replaced) and, with a new path, what it names.
  void reset(std::string path);
  void reset() { reset(std::move(path_)); }

 private:
  std::string path_;
  int fd_ = -1;
};

class NetStats {
 public:
  // `procRoot` and `sysRoot` stand for /proc and /sys (tests give folders of their own).
  explicit NetStats(std::string procRoot = "/proc", std::string sysRoot = "/sys");

  bool interfaces(std::vector<InterfaceOctets>& rows);
  bool tcp(std::vector<TcpSegments>& rows);
  LinkKind link();

 private:
  struct Interface {
    std::unique_ptr<KeptWholeFile> flags;  // its /sys/class/net/<name>/flags
    std::string name;
    bool listed = false;  // in the latest /proc/net/dev
  };
  // Whether `name` is up and not a loopback, from its flags; an interface whose flags cannot be
  // read (a /sys of another network namespace) counts as up unless it is named "lo".
  bool counts(Interface& i);

  std::mutex mu_;
  std::string sysNet_;
  KeptWholeFile dev_, snmp_, route_;
  std::string text_, small_;
  std::vector<NetDevRow> devRows_;
  std::vector<Interface> known_;
  std::string linkName_;  // the default route's interface of the last reading
  KeptWholeFile linkUevent_{""}, linkType_{""};
  std::string linkWireless_;
};

}  // namespace pavenor::proc
