/*
 * Reads interface counters, TCP counters and the default link from /proc and sysfs. NetStats keeps
 * its files open through KeptWholeFile, reads each one whole into a buffer and hands the text to
 * parsers that touch no files; the LinuxOs methods only pass calls on to it. interfaces(), tcp()
 * and link() share the buffers text_ and small_, so each holds mu_ throughout, and counts() relies
 * on its caller holding it. When the main file cannot be read or parsed, the rows are emptied and
 * false is given, or the link is None.
 */
#include "os/net_stats_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "os/os_linux.h"

namespace pavenor {

namespace proc {

namespace {

constexpr size_t kFirstBuffer = 4096;
constexpr uint64_t kFlagUp = 0x1;        // IFF_UP
constexpr uint64_t kFlagLoopback = 0x8;  // IFF_LOOPBACK
constexpr uint64_t kRouteUp = 0x1;       // RTF_UP
constexpr int kArpEthernet = 1;          // ARPHRD_ETHER
constexpr int kArpWifiFirst = 801;       // ARPHRD_IEEE80211 and its radiotap and prism forms
constexpr int kArpWifiLast = 803;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The next blank-separated word of `s` from `pos`.
std::string_view word(std::string_view s, size_t& pos) {
  while (pos < s.size() && isBlank(s[pos])) ++pos;
  const size_t start = pos;
  while (pos < s.size() && !isBlank(s[pos]) && s[pos] != '\n') ++pos;
  return s.substr(start, pos - start);
}

template <class T>
bool number(std::string_view s, T& out, int base = 10) {
  if (s.starts_with("0x") && base == 16) s.remove_prefix(2);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // The whole word must be digits of the base: "12a" fails, as do an empty word and a value too
  // large for T.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The line of `text` from `pos` (without its end), moving `pos` past it.
std::string_view line(std::string_view text, size_t& pos) {
  const size_t end = std::min(text.find('\n', pos), text.size());
  const std::string_view l = text.substr(pos, end - pos);
  // Without a line end, pos lands one past the size, which tells an unfinished last line from a
  // finished one. Callers test pos before the next call, since substr throws beyond the end.
  pos = end + 1;
  return l;
}

// `s` without the line end and blanks it ends with.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || isBlank(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool parseNetDev(std::string_view text, std::vector<NetDevRow>& rows) {
  rows.clear();
  size_t pos = 0;
  // The first header line must be the expected one and have its line end, or the text is not taken
  // for an interface table. The second header line is skipped unchecked.
  if (!line(text, pos).starts_with("Inter-|") || pos > text.size()) return false;
  line(text, pos);
  while (pos < text.size()) {
    const std::string_view l = line(text, pos);
    if (l.find_first_not_of(" \t") == std::string_view::npos) continue;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) return false;
    size_t at = 0;
    NetDevRow row;
    row.Name = word(l.substr(0, colon), at);
    // The name is cut at the colon, not at a blank, because the first counter may touch it:
    // "eth0:1234 5" gives eth0 and 1234 received bytes.
    at = colon + 1;
    // Received: bytes, packets, errs, drop, fifo, frame, compressed, multicast; then sent bytes.
    for (int field = 0; field < 9; ++field) {
      const std::string_view w = word(l, at);
      uint64_t v = 0;
      if (!number(w, v)) return false;
      if (field == 0) row.Received = v;
      if (field == 8) row.Sent = v;
    }
    if (row.Name.empty()) return false;
    rows.push_back(row);
  }
  return true;
}

bool parseTcpSnmp(std::string_view text, TcpSegments& out) {
  constexpr std::string_view kTcp = "Tcp:";
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view names = line(text, pos);
    if (!names.starts_with(kTcp)) continue;
    // A line of names with no line of values after it is a cut-off text.
    if (pos >= text.size()) return false;
    const std::string_view values = line(text, pos);
    if (!values.starts_with(kTcp)) return false;
    size_t n = kTcp.size(), v = kTcp.size();
    bool sent = false, retransmitted = false;
    for (;;) {
      // Names and values are paired by position, so the order of the columns does not matter:
      // "Tcp: OutSegs RetransSegs" over "Tcp: 900 18" gives 900 sent and 18 retransmitted. Columns
      // other than these two are not parsed, so a negative number there does no harm.
      const std::string_view name = word(names, n);
      const std::string_view value = word(values, v);
      if (name.empty() || value.empty()) break;
      if (name == "OutSegs") sent = number(value, out.Sent);
      if (name == "RetransSegs") retransmitted = number(value, out.Retransmitted);
    }
    out.Bits = 64;
    return sent && retransmitted;
  }
  return false;
}

// The name given is a view into `text` and lasts only as long as that buffer is left unchanged.
std::optional<std::string_view> defaultRouteInterface(std::string_view text) {
  std::optional<std::string_view> best;
  uint64_t bestMetric = 0;
  size_t pos = 0;
  line(text, pos);  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  while (pos < text.size()) {
    const std::string_view l = line(text, pos);
    size_t at = 0;
    const std::string_view name = word(l, at);
    const std::string_view destination = word(l, at);
    word(l, at);  // gateway
    const std::string_view flags = word(l, at);
    word(l, at);  // references
    word(l, at);  // use
    const std::string_view metric = word(l, at);
    const std::string_view mask = word(l, at);
    uint64_t dest = 1, fl = 0, me = 0, ma = 1;
    if (name.empty() || !number(destination, dest, 16) || !number(flags, fl, 16) ||
        !number(metric, me) || !number(mask, ma, 16)) {
      continue;
    }
    // A default route has both destination and mask zero; the mask is tested too because a
    // narrower route can also start at address 0.
    if (dest != 0 || ma != 0 || !(fl & kRouteUp)) continue;
    // The lowest metric wins, and the first listed on a tie: wlan0 at 600 and eth0 at 100 give
    // eth0.
    if (!best || me < bestMetric) {
      best = name;
      bestMetric = me;
    }
  }
  return best;
}

// The Wi-Fi signs come before the Ethernet one because wireless interfaces commonly report the
// Ethernet hardware type as well.
LinkKind linkKindOf(std::string_view uevent, bool wireless, std::optional<int> arpType) {
  size_t pos = 0;
  while (pos < uevent.size()) {
    if (line(uevent, pos) == "DEVTYPE=wlan") return LinkKind::Wifi;
  }
  if (wireless) return LinkKind::Wifi;
  if (arpType && *arpType >= kArpWifiFirst && *arpType <= kArpWifiLast) return LinkKind::Wifi;
  if (arpType == kArpEthernet) return LinkKind::Ethernet;
  return LinkKind::Other;
}

KeptWholeFile::KeptWholeFile(std::string path) : path_(std::move(path)) {}

KeptWholeFile::~KeptWholeFile() {
  if (fd_ >= 0) ::close(fd_);
}

void KeptWholeFile::reset(std::string path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = std::move(path);
}

bool KeptWholeFile::read(std::string& out) {
  // A descriptor that fails (a sysfs entry removed and made again) is opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) {
      if (path_.empty()) return false;
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return false;
    }
    // Starts from the room the string already has, so after the first readings a file of steady
    // size needs no new memory.
    out.resize(std::max(out.capacity(), kFirstBuffer));
    for (;;) {
      ssize_t n;
      do {
        // Reading at offset 0 each time makes the kernel give the current contents without the
        // file being opened again.
        n = ::pread(fd_, out.data(), out.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) break;
      // Filled to the brim: the file may go on, so it is read again whole into more room (one
      // read gives one consistent view of a /proc file).
      if (static_cast<size_t>(n) == out.size()) {
        out.resize(out.size() * 2);
        continue;
      }
      out.resize(static_cast<size_t>(n));
      return true;
    }
    ::close(fd_);
    // Marks the descriptor as closed, so that the next attempt opens the path again and neither
    // reset() nor the destructor closes the number twice.
    fd_ = -1;
  }
  out.clear();
  return false;
}

NetStats::NetStats(std::string procRoot, std::string sysRoot)
    : sysNet_(std::move(sysRoot) + "/class/net"),
      dev_(procRoot + "/net/dev"),
      snmp_(procRoot + "/net/snmp"),
      route_(procRoot + "/net/route") {}

bool NetStats::counts(Interface& i) {
  uint64_t flags = 0;
  // The file holds text such as "0x1003" and a line end: bit 0x1 is set and 0x8 is not, so that
  // interface counts. When the flags cannot be read, only the name "lo" excludes it.
  if (!i.flags->read(small_) || !number(trimmed(small_), flags, 16)) return i.name != "lo";
  return (flags & kFlagUp) && !(flags & kFlagLoopback);
}

bool NetStats::interfaces(std::vector<InterfaceOctets>& rows) {
  std::lock_guard lock(mu_);
  if (!dev_.read(text_) || !parseNetDev(text_, devRows_)) {
    rows.clear();
    return false;
  }
  // Entries not marked again by this reading are erased at the end, which closes the flags files
  // of interfaces that are gone.
  for (auto& i : known_) i.listed = false;
  size_t n = 0;
  for (const NetDevRow& r : devRows_) {
    auto it = std::ranges::find(known_, r.Name, &Interface::name);
    if (it == known_.end()) {
      Interface fresh;
      fresh.name = std::string(r.Name);
      fresh.flags = std::make_unique<KeptWholeFile>(sysNet_ + "/" + fresh.name + "/flags");
      known_.push_back(std::move(fresh));
      // push_back may have invalidated the iterator, so it is taken anew.
      it = known_.end() - 1;
    }
    // Marked before the flags are tested, so an interface that is down keeps its open file for the
    // next reading.
    it->listed = true;
    if (!counts(*it)) continue;
    // Rows from the last reading are overwritten in place to reuse their strings; the resize below
    // drops those left over, as when three interfaces become two.
    if (n == rows.size()) rows.emplace_back();
    InterfaceOctets& row = rows[n++];
    row.Name.assign(r.Name);
    row.Received = r.Received;
    row.Sent = r.Sent;
  }
  rows.resize(n);
  std::erase_if(known_, [](const Interface& i) { return !i.listed; });
  return true;
}

bool NetStats::tcp(std::vector<TcpSegments>& rows) {
  std::lock_guard lock(mu_);
  TcpSegments t;
  if (!snmp_.read(text_) || !parseTcpSnmp(text_, t)) {
    rows.clear();
    return false;
  }
  rows.assign(1, t);
  return true;
}

LinkKind NetStats::link() {
  std::lock_guard lock(mu_);
  const auto name = route_.read(text_) ? defaultRouteInterface(text_) : std::nullopt;
  if (!name) {
    linkName_.clear();
    return LinkKind::None;
  }
  // The paths are rebuilt only when the default route moves to another interface; otherwise the
  // files stay open from call to call.
  if (*name != linkName_) {
    linkName_.assign(*name);
    const std::string entry = sysNet_ + "/" + linkName_;
    linkUevent_.reset(entry + "/uevent");
    linkType_.reset(entry + "/type");
    linkWireless_ = entry + "/wireless";
  }
  // A uevent that says Wi-Fi settles it without the other two lookups. Otherwise it has nothing
  // more to tell, which is why the last call passes an empty text.
  if (linkUevent_.read(small_) && linkKindOf(small_, false, std::nullopt) == LinkKind::Wifi) {
    return LinkKind::Wifi;
  }
  const bool wireless = ::access(linkWireless_.c_str(), F_OK) == 0;
  std::optional<int> arp;
  // A type that cannot be read leaves arp empty, and the link is then Other unless the wireless
  // entry exists.
  if (int type = 0; linkType_.read(small_) && number(trimmed(small_), type)) arp = type;
  return linkKindOf("", wireless, arp);
}

}  // namespace proc

bool LinuxOs::networkInterfaces(std::vector<InterfaceOctets>& rows) {
  return net_->interfaces(rows);
}

bool LinuxOs::tcpSegments(std::vector<TcpSegments>& rows) {
  return net_->tcp(rows);
}

LinkKind LinuxOs::defaultLink() {
  return net_->link();
}

}  // namespace pavenor
