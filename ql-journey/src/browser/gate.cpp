#include "ql_journey/browser/gate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_core/memory_stream.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/guard.h"

namespace ql_journey {

using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// SOCKS5 (RFC 1928): the only method offered is "no authentication"; CONNECT is the only
// command the browser uses.
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kNoMethod = 0xFF;
constexpr std::uint8_t kConnect = 1;
enum Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

constexpr std::string_view kNameNotResolved = "net::ERR_NAME_NOT_RESOLVED";
constexpr std::string_view kConnectionReset = "net::ERR_CONNECTION_RESET";

// A failed connection as the browser names one it made itself, and the reply that tells it.
struct ConnectFailure {
  std::string_view cause;
  std::uint8_t reply;
};

ConnectFailure connect_failure(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return {"net::ERR_CONNECTION_REFUSED", kConnectionRefused};
  // operation_aborted: the gate's own limit ran out.
  if (ec == e::timed_out || ec == e::operation_aborted) return {"net::ERR_CONNECTION_TIMED_OUT", kHostUnreachable};
  if (ec == e::connection_reset) return {kConnectionReset, kGeneralFailure};
  if (ec == e::host_unreachable) return {"net::ERR_ADDRESS_UNREACHABLE", kHostUnreachable};
  if (ec == e::network_unreachable || ec == e::network_down)
    return {"net::ERR_INTERNET_DISCONNECTED", kNetworkUnreachable};
  return {"net::ERR_CONNECTION_FAILED", kGeneralFailure};
}

// A peer that reset its connection: the other side's connection is reset too, so the browser
// sees what it would have seen without the gate.
bool was_reset(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

void reset_on_close(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// '*' any run, '?' one character; ASCII case does not matter.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

namespace {

// "host", "host:port", "[v6]" or "[v6]:port", as the browser reads a mapping's replacement;
// none when the port is not one.
std::optional<HostRules::Destination> replacement_of(std::string_view text,
                                                     std::optional<std::uint16_t>& port) {
  std::string_view host = text, port_text;
  bool has_port = false;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else if (auto colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    has_port = true;
    port_text = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  port.reset();
  if (has_port) {
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  return HostRules::Destination{std::string(host), port.value_or(0)};
}

}  // namespace

HostRules HostRules::from_arguments(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--host-resolver-rules=";
  HostRules rules;
  for (const auto& arg : args) {
    if (!arg.starts_with(kFlag)) continue;
    std::string_view rest = std::string_view(arg).substr(kFlag.size());
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string part = trim_ascii(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::vector<std::string> words;
      std::size_t i = 0;
      while (i < part.size()) {
        while (i < part.size() && part[i] == ' ') ++i;
        std::size_t start = i;
        while (i < part.size() && part[i] != ' ') ++i;
        if (i > start) words.push_back(part.substr(start, i - start));
      }
      if (words.size() == 3 && lower(words[0]) == "map") {
        std::optional<std::uint16_t> port;
        if (auto to = replacement_of(words[2], port))
          rules.rules_.push_back(Rule{false, lower(words[1]), std::move(to->host), port});
      } else if (words.size() == 2 && lower(words[0]) == "exclude") {
        rules.rules_.push_back(Rule{true, lower(words[1]), {}, {}});
      }
    }
  }
  return rules;
}

std::optional<HostRules::Destination> HostRules::map(std::string_view host,
                                                     std::uint16_t port) const {
  // As the browser reads them: the first mapping whose pattern matches the host, or the host
  // with its port ("a.test:8080", "[::1]:80"), unless any exclusion in the list (before it or
  // after) names the host.
  std::string h = lower(std::string(host));
  std::string with_port = (h.find(':') == std::string::npos ? h : "[" + h + "]") + ":" +
                          std::to_string(port);
  auto excluded = std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) {
    return r.exclude && glob_match(r.pattern, h);
  });
  auto mapping = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) {
    return !r.exclude && (glob_match(r.pattern, h) || glob_match(r.pattern, with_port));
  });
  if (excluded || mapping == rules_.end()) return Destination{h, port};
  if (mapping->replacement == "~NOTFOUND") return std::nullopt;
  return Destination{mapping->replacement, mapping->replacement_port.value_or(port)};
}

std::optional<std::string> socks_host(std::uint8_t atyp, std::string_view address) {
  if (atyp == 1 && address.size() == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), address.data(), 4);
    return asio::ip::address_v4(bytes).to_string();
  }
  if (atyp == 4 && address.size() == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.data(), 16);
    return "[" + asio::ip::address_v6(bytes).to_string() + "]";
  }
  if (atyp != 3 || address.empty()) return std::nullopt;
  // A bare IPv6 address sent as a name.
  if (address.find(':') != std::string_view::npos) {
    std::string bare(address.starts_with('[') && address.ends_with(']')
                         ? address.substr(1, address.size() - 2)
                         : address);
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(bare, ec);
    if (ec) return std::nullopt;
    return "[" + v6.to_string() + "]";
  }
  // The browser sends host names in their ASCII form; anything else is no host to connect to
  // (and could read as another host once put in a URL).
  bool plain = std::all_of(address.begin(), address.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
  if (!plain) return std::nullopt;
  return std::string(address);
}

HostsFileNames read_hosts_file(std::string_view text) {
  HostsFileNames names;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    constexpr std::string_view kBlanks = " \t\r\f\v";
    for (auto from = line.find_first_not_of(kBlanks); from != std::string_view::npos;
         from = line.find_first_not_of(kBlanks, from)) {
      auto to = std::min(line.find_first_of(kBlanks, from), line.size());
      words.push_back(line.substr(from, to - from));
      from = to;
    }
    if (words.size() < 2) continue;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(words[0]), ec);
    if (ec) continue;
    for (std::size_t w = 1; w < words.size(); ++w) {
      // Kept as names are looked up: "site.test." is "site.test".
      std::string name = lower(std::string(words[w]));
      while (name.ends_with('.')) name.pop_back();
      if (name.empty()) continue;
      auto& addresses = names[name];
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(address);
    }
  }
  return names;
}

namespace {

std::vector<asio::ip::address> system_lookup(const std::string& name) {
  // A resolver of its own, never run: only its blocking lookup is used, on this thread.
  asio::io_context none;
  tcp::resolver resolver(none);
  boost::system::error_code ec;
  auto found = resolver.resolve(name, "", ec);
  std::vector<asio::ip::address> addresses;
  if (!ec)
    for (const auto& entry : found) addresses.push_back(entry.endpoint().address());
  return addresses;
}

// A hosts file as the system reads it, read again once it changes (its size or time).
class HostsTable {
 public:
  explicit HostsTable(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::vector<asio::ip::address>> find(const std::string& name) {
    if (path_.empty()) return std::nullopt;
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    auto time = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(path_, ec);
    std::lock_guard lock(mu_);
    if (ec) {
      names_.clear();
      read_ = false;
    } else if (!read_ || size != size_ || time != time_) {
      // Blocklists run to megabytes; one past all reason is not read.
      auto text = ql_core::read_file(path_, std::size_t{64} << 20);
      names_ = text ? read_hosts_file(*text) : HostsFileNames{};
      read_ = true;
      size_ = size;
      time_ = time;
    }
    auto at = names_.find(lower(name));
    if (at == names_.end()) return std::nullopt;
    return at->second;
  }

 private:
  const std::filesystem::path path_;
  std::mutex mu_;
  bool read_ = false;
  std::uintmax_t size_ = 0;
  std::filesystem::file_time_type time_;
  HostsFileNames names_;
};

// Watches the client of a connection parked for its name, so that a client that hangs up lets
// its connection go at once. Only the end of its stream or an error on it counts: readiness can
// be reported for bytes already read past, so each wake-up is checked with a peek, and one that
// finds nothing is waited out again. A client that speaks before its answer has not hung up,
// and is watched no more. Runs on the connection's strand.
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
 public:
  HangUpWatch(std::shared_ptr<tcp::socket> client, std::function<void()> on_hang_up)
      : client_(std::move(client)), on_hang_up_(std::move(on_hang_up)) {}

  void start() {
    if (!client_) return;  // a connection the gate opens ahead of its client
    boost::system::error_code ec;
    client_->non_blocking(true, ec);  // the peek must not block
    if (!ec) arm();
  }
  // The connection waits no more.
  void stop() {
    forget();
    boost::system::error_code ignored;
    if (client_) client_->cancel(ignored);
  }
  // The same, as its waiting frame is torn down: the socket is left alone.
  void forget() {
    active_ = false;
    on_hang_up_ = nullptr;
  }
  bool hung_up() const { return hung_up_; }

 private:
  void arm() {
    client_->async_wait(tcp::socket::wait_read,
                        [self = shared_from_this()](boost::system::error_code ec) { self->woken(ec); });
  }

  void woken(boost::system::error_code ec) {
    if (!active_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      char byte;
      client_->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      if (!ec) {
        active_ = false;
        return;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::interrupted) {
        arm();
        return;
      }
    }
    const bool ended = ec == asio::error::eof || ec == asio::error::connection_reset ||
                       ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
                       ec == asio::error::not_connected || ec == asio::error::network_reset ||
                       ec == asio::error::shut_down;
    active_ = false;
    if (!ended) return;  // something else: not taken for a hang-up, and not looked at again
    hung_up_ = true;
    if (auto wake = std::move(on_hang_up_)) wake();
  }

  std::shared_ptr<tcp::socket> client_;
  std::function<void()> on_hang_up_;
  bool active_ = true;
  bool hung_up_ = false;
};

// One gate's name lookups. A name the hosts file or an earlier answer gives is answered at once;
// the rest go to the system's lookups, which block and cannot be stopped, so each runs on a
// thread of its own: a name that never answers holds one thread of its gate and nothing of any
// other gate. A thread outlives its gate if it must; it then only drops its answer.
//
// A dead name holds its thread until the resolver gives up on it, and nothing tells it from a
// live one before. So what bounds the names a wildcard admitted is the lookups that have run
// less than `slow_lookup`: one that runs longer keeps its thread but lets the next name start,
// up to `lookup_threads` in all. Within a wildcard the name asked for last goes first, and the
// wildcards take turns, so the dead names a page asked for before hold up its live ones for
// `slow_lookup` at most, however many they are, until `lookup_threads` of them run. The hosts
// the allow list names exactly are looked up at once. A name no connection waits for any more
// is not looked up; what waits is bounded by the gate's connections, each waiting for one name.
class Lookups : public std::enable_shared_from_this<Lookups> {
 public:
  using Addresses = std::vector<asio::ip::address>;
  using Clock = std::chrono::steady_clock;

  // A connection waiting for a name: its timer, cancelled on its strand when the answer is
  // in. Both are let go once the connection no longer waits (a strand may not outlive its
  // executor).
  struct Waiter {
    asio::steady_timer* wake = nullptr;
    std::optional<asio::any_io_executor> strand;
    std::optional<Addresses> answer;
  };

  Lookups(NameLookup lookup, const GateLimits& limits, std::filesystem::path hosts_file)
      : lookup_(lookup ? std::move(lookup) : NameLookup(system_lookup)),
        young_limit_(std::max<std::size_t>(limits.lookups, 1)),
        thread_limit_(std::max(limits.lookup_threads, young_limit_)),
        slow_(std::max(limits.slow_lookup, std::chrono::milliseconds(10))),
        hosts_(std::move(hosts_file)) {}

  // The addresses of `name` (lower case, without a final dot), admitted by the allow list's
  // entry `wildcard` (empty for a host the list names): empty when it has none or `until`
  // passes first, none when `client` (if any) hangs up meanwhile. Runs on the connection's
  // strand.
  asio::awaitable<std::optional<Addresses>> find(std::string name, std::string wildcard,
                                                 std::shared_ptr<tcp::socket> client,
                                                 Clock::time_point until) {
    if (name.empty()) co_return Addresses{};
    if (auto listed = hosts_.find(name)) co_return std::move(*listed);
    {
      std::lock_guard lock(mu_);
      auto known = answers_.find(name);
      if (known != answers_.end() && known->second.until > Clock::now())
        co_return known->second.addresses;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer wake(ex);
    auto waiter = std::make_shared<Waiter>();
    waiter->wake = &wake;
    waiter->strand = ex;
    auto watch = std::make_shared<HangUpWatch>(std::move(client), [&wake] { wake.cancel(); });
    // However this frame ends (torn down with its executor too), the timer is not touched
    // afterwards, and a name no one waits for any more is not looked up.
    auto stop_waiting =
        std::shared_ptr<void>(nullptr, [self = shared_from_this(), waiter, watch, name](void*) {
          watch->forget();
          std::lock_guard lock(self->mu_);
          waiter->wake = nullptr;
          waiter->strand.reset();
          self->forget_locked(name, waiter);
        });
    auto again = ask(name, std::move(wildcard), waiter);
    watch->start();
    std::optional<Addresses> found;
    for (;;) {
      wake.expires_at(std::min(until, again));
      co_await wake.async_wait(kUseTuple);
      {
        std::lock_guard lock(mu_);
        if (waiter->answer) {
          found = std::move(*waiter->answer);
          break;
        }
      }
      if (watch->hung_up()) break;
      if (Clock::now() >= until) {
        found.emplace();
        break;
      }
      std::lock_guard lock(mu_);
      again = start_locked(name);
    }
    watch->stop();
    co_return found;
  }

 private:
  // How long a found name's addresses are kept, and for how many names at most.
  static constexpr auto kAnswerLife = std::chrono::seconds(60);
  static constexpr std::size_t kAnswersKept = 256;

  struct Answer {
    Addresses addresses;
    Clock::time_point until;
  };
  // A name asked for and not answered yet: who waits for it, the wildcard that admitted it,
  // and whether it still waits for a thread.
  struct Asked {
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::string wildcard;
    bool queued = true;
  };
  // A lookup under way on its thread.
  struct Running {
    Clock::time_point started;
    bool wild = false;
  };

  Clock::time_point ask(const std::string& name, std::string wildcard,
                        std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mu_);
    auto [at, fresh] = waiting_.try_emplace(name);
    at->second.waiters.push_back(std::move(waiter));
    if (fresh) {
      at->second.wildcard = std::move(wildcard);
      queue_locked(name, at->second.wildcard);
    }
    return start_locked(name);
  }

  void queue_locked(const std::string& name, const std::string& wildcard) {
    if (wildcard.empty()) {
      exact_.push_back(name);
      return;
    }
    auto& queue = by_wildcard_[wildcard];
    if (queue.empty()) turns_.push_back(wildcard);
    queue.push_back(name);
  }

  // Starts a thread for each name that may start now; then, when `name` still waits for one,
  // the time to look again (when a lookup that holds it back turns slow), else the end of time.
  Clock::time_point start_locked(const std::string& name) {
    const auto now = Clock::now();
    std::string next;
    bool wild = false;
    while (take_locked(next, wild, now)) {
      auto mine = running_.insert(running_.end(), Running{now, wild});
      try {
        std::thread([self = shared_from_this(), next, wild, mine] { self->work(next, wild, mine); })
            .detach();
      } catch (const std::system_error&) {
        // No thread to be had now: the name waits, at most for its connections' bound.
        running_.erase(mine);
        auto& asked = waiting_[next];
        asked.queued = true;
        queue_locked(next, asked.wildcard);
        break;
      }
    }
    auto at = waiting_.find(name);
    if (at == waiting_.end() || !at->second.queued) return Clock::time_point::max();
    auto again = now + slow_;
    for (const auto& r : running_)
      if (r.wild && r.started + slow_ > now) again = std::min(again, r.started + slow_);
    return again;
  }

  // The next name to look up: an exact one first, else the newest name of the next wildcard in
  // turn, while fewer than `young_limit_` of the wildcards' lookups are young.
  bool take_locked(std::string& name, bool& wild, Clock::time_point now) {
    std::size_t exact = 0, wilds = 0, young = 0;
    for (const auto& r : running_) {
      if (!r.wild) {
        ++exact;
      } else {
        ++wilds;
        if (r.started + slow_ > now) ++young;
      }
    }
    if (!exact_.empty() && exact < thread_limit_) {
      name = std::move(exact_.front());
      exact_.pop_front();
      wild = false;
    } else if (!turns_.empty() && young < young_limit_ && wilds < thread_limit_) {
      std::string wildcard = std::move(turns_.front());
      turns_.pop_front();
      auto queue = by_wildcard_.find(wildcard);
      name = std::move(queue->second.back());
      queue->second.pop_back();
      if (queue->second.empty())
        by_wildcard_.erase(queue);
      else
        turns_.push_back(std::move(wildcard));
      wild = true;
    } else {
      return false;
    }
    waiting_[name].queued = false;
    return true;
  }

  // A waiter that no longer waits; a name no one waits for any more is not looked up, unless a
  // thread has taken it already (its answer then finds no one, and is kept).
  void forget_locked(const std::string& name, const std::shared_ptr<Waiter>& waiter) {
    auto at = waiting_.find(name);
    if (at == waiting_.end()) return;
    std::erase(at->second.waiters, waiter);
    if (!at->second.waiters.empty() || !at->second.queued) return;
    const std::string& wildcard = at->second.wildcard;
    if (wildcard.empty()) {
      std::erase(exact_, name);
    } else if (auto queue = by_wildcard_.find(wildcard); queue != by_wildcard_.end()) {
      std::erase(queue->second, name);
      if (queue->second.empty()) {
        by_wildcard_.erase(queue);
        std::erase(turns_, wildcard);
      }
    }
    waiting_.erase(at);
  }

  void work(std::string name, bool wild, std::list<Running>::iterator mine) {
    for (;;) {
      Addresses addresses;
      try {
        addresses = lookup_(name);
      } catch (const std::exception&) {
        // Out of memory, or a lookup that threw: the name has no address.
      }
      std::lock_guard lock(mu_);
      running_.erase(mine);
      keep_locked(name, addresses);
      answer_locked(name, std::move(addresses));
      const auto now = Clock::now();
      if (!take_locked(name, wild, now)) return;
      mine = running_.insert(running_.end(), Running{now, wild});
    }
  }

  void keep_locked(const std::string& name, const Addresses& addresses) {
    if (addresses.empty()) return;
    auto now = Clock::now();
    if (answers_.size() >= kAnswersKept && !answers_.contains(name)) {
      std::erase_if(answers_, [&](const auto& kept) { return kept.second.until <= now; });
      if (answers_.size() >= kAnswersKept)
        answers_.erase(std::min_element(answers_.begin(), answers_.end(), [](const auto& a, const auto& b) {
          return a.second.until < b.second.until;
        }));
    }
    answers_[name] = Answer{addresses, now + kAnswerLife};
  }

  void answer_locked(const std::string& name, Addresses addresses) {
    auto at = waiting_.find(name);
    if (at == waiting_.end()) return;
    for (auto& waiter : at->second.waiters) {
      waiter->answer = addresses;
      if (!waiter->wake) continue;
      asio::post(*waiter->strand, [self = shared_from_this(), waiter] {
        std::lock_guard lock(self->mu_);
        if (waiter->wake) waiter->wake->cancel();
      });
    }
    waiting_.erase(at);
  }

  const NameLookup lookup_;
  const std::size_t young_limit_;   // wildcards' lookups younger than `slow_` at once
  const std::size_t thread_limit_;  // wildcards' lookups at once, and the exact names' too
  const std::chrono::milliseconds slow_;
  HostsTable hosts_;
  std::mutex mu_;
  std::list<Running> running_;
  std::map<std::string, Asked> waiting_;
  // Of those, the names no thread has taken yet: the exact ones, and the others by wildcard
  // (the newest last) with the wildcards in turn.
  std::deque<std::string> exact_;
  std::map<std::string, std::deque<std::string>> by_wildcard_;
  std::deque<std::string> turns_;
  std::map<std::string, Answer> answers_;  // names found lately
};

}  // namespace

struct HostGate::State : std::enable_shared_from_this<HostGate::State> {
  explicit State(asio::any_io_executor ex)
      : executor(ex), strand(asio::make_strand(ex)), acceptor(strand) {}
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;  // the acceptor's: closing races no accept
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::shared_ptr<const HostRules> rules;
  GateLimits limits;
  std::shared_ptr<Lookups> lookups;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> naming{0};  // connections waiting for their name's addresses

  std::mutex mu;
  std::shared_ptr<const std::vector<std::string>> allow;
  std::shared_ptr<RunControl> run;

  // Why it failed its latest connections, oldest first, and when the newest it no longer
  // keeps was failed.
  struct Failure {
    std::chrono::steady_clock::time_point at;
    std::string host;  // as a URL's host is read: lower case, no final dot, IPv6 bare
    std::uint16_t port = 0;
    std::string_view cause;
  };
  static constexpr std::size_t kFailuresKept = 64;
  mutable std::mutex failures_mu;
  std::deque<Failure> failures;
  std::chrono::steady_clock::time_point forgotten;

  // Noted before the browser is answered, so that the navigation it fails finds the cause.
  void note_failure(const std::string& host, std::uint16_t port, std::string_view cause) {
    std::lock_guard lock(failures_mu);
    if (failures.size() == kFailuresKept) {
      forgotten = failures.front().at;
      failures.pop_front();
    }
    failures.push_back(Failure{std::chrono::steady_clock::now(), host, port, cause});
  }

  // Connections opened ahead of the browser for a document it is about to ask for
  // (`HostGate::prepare`), each handed to the first request for its host and port, or closed
  // unused once its time is up; and the tunnels whose host's side is open, by the host and
  // port asked for, over which the browser may send such a request instead of connecting.
  struct Ready {
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<tcp::socket> socket;
  };
  // Those being opened count with those waiting: a page asking for many documents at once
  // gets no more of them, and one at a time for a site; a further document for a site being
  // opened waits for that opening's outcome instead.
  static constexpr std::size_t kReadyKept = 16;
  // Why an opening failed; none once it connected, or when it ended without an outcome.
  using Outcome = ql_core::OneShot<std::optional<std::string>>;
  struct Opening {
    std::string host;
    std::uint16_t port = 0;
    Outcome outcome;
  };
  std::mutex ready_mu;
  std::vector<Ready> ready;
  std::vector<Opening> opening;
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> live;

  // What a document's request for `host` and `port` does about its connection: open it, wait
  // for the one being opened, or neither where it could go unused (the browser has one there
  // already, or one is waiting for it) or as many as are kept are open or opening.
  struct Turn {
    enum { Open, Wait, Pass } what = Pass;
    Outcome outcome;
  };
  Turn begin_opening(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(ready_mu);
    if (auto at = std::find_if(opening.begin(), opening.end(),
                               [&](const Opening& o) { return o.host == host && o.port == port; });
        at != opening.end())
      return Turn{Turn::Wait, at->outcome};
    if (ready.size() + opening.size() >= kReadyKept || live.contains({host, port}) ||
        std::any_of(ready.begin(), ready.end(), [&](const Ready& r) { return r.host == host && r.port == port; }))
      return Turn{};
    opening.push_back(Opening{host, port, Outcome()});
    return Turn{Turn::Open, opening.back().outcome};
  }
  // Ends it, with the connection opened (kept for the browser's request) or why it failed;
  // the documents waiting on it learn which.
  void end_opening(const std::string& host, std::uint16_t port, std::shared_ptr<tcp::socket> socket,
                   std::optional<std::string> failed) {
    std::optional<Outcome> ended;
    {
      std::lock_guard lock(ready_mu);
      auto at = std::find_if(opening.begin(), opening.end(),
                             [&](const Opening& o) { return o.host == host && o.port == port; });
      if (at != opening.end()) {
        ended = std::move(at->outcome);
        opening.erase(at);
      }
      if (socket) ready.push_back(Ready{host, port, std::move(socket)});
    }
    if (ended) ended->set(std::move(failed));
  }
  std::shared_ptr<tcp::socket> take_ready(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(ready_mu);
    auto at = std::find_if(ready.begin(), ready.end(),
                           [&](const Ready& r) { return r.host == host && r.port == port; });
    if (at == ready.end()) return nullptr;
    auto socket = std::move(at->socket);
    ready.erase(at);
    return socket;
  }
  // Closes a ready connection no request took; whether it was still there.
  bool drop_ready(const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(ready_mu);
    auto at = std::find_if(ready.begin(), ready.end(), [&](const Ready& r) { return r.socket == socket; });
    if (at == ready.end()) return false;
    boost::system::error_code ignored;
    at->socket->close(ignored);
    ready.erase(at);
    return true;
  }
  void tunnel_opened(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(ready_mu);
    ++live[{host, port}];
  }
  void tunnel_host_ended(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(ready_mu);
    auto at = live.find({host, port});
    if (at != live.end() && --at->second == 0) live.erase(at);
  }

  // The allow-list entry that lets the host be reached, or none: a refused host is noted on
  // the run.
  std::optional<std::string> decide(const std::string& host) {
    std::shared_ptr<const std::vector<std::string>> list;
    std::shared_ptr<RunControl> on;
    {
      std::lock_guard lock(mu);
      list = allow;
      on = run;
    }
    std::string url = "http://" + host + "/";
    if (list)
      if (auto entry = admitting_entry(*list, url)) return entry;
    refused.fetch_add(1);
    if (on) on->note_blocked_host(host_or_text(url));
    return std::nullopt;
  }
};

namespace {

using StatePtr = std::shared_ptr<HostGate::State>;
// One of the gate's connection places, held by everything that serves the connection: given
// back when the last of them lets go.
using Slot = std::shared_ptr<void>;

// One tunnel's two connections and what has gone through it, kept on the connection's strand.
struct Tunnel {
  Tunnel(StatePtr state, std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream,
         std::string asked, std::uint16_t port)
      : state(std::move(state)), client(std::move(client)), upstream(std::move(upstream)),
        asked(std::move(asked)), port(port), held(this->client->get_executor()) {
    this->state->tunnel_opened(this->asked, this->port);
  }
  ~Tunnel() { host_ended(); }
  StatePtr state;
  std::shared_ptr<tcp::socket> client, upstream;
  std::string asked;  // the host and port the browser asked for
  std::uint16_t port;
  bool client_sent = false;  // bytes, or the end of its stream
  bool host_sent = false;
  // A host that resets before anything has gone either way: on a connection of its own the
  // browser mostly meets that reset as it reads its answer, and names it a reset; met as it
  // writes its request, right after the gate's reply, it is named by whatever the socket then
  // says. So the reset waits for the browser's request, or `reset_hold` at most.
  bool reset_held = false;
  asio::steady_timer held;

  // A host that resets before it has answered anything failed the connection: noted so, for
  // the browser may name the reset by whatever its socket met.
  void host_reset() {
    if (!host_sent) state->note_failure(asked, port, kConnectionReset);
  }

  // The host's side is done: the browser will send no more requests over this tunnel.
  void host_ended() {
    if (std::exchange(host_open, false)) state->tunnel_host_ended(asked, port);
  }
  bool host_open = true;

  void close() {
    boost::system::error_code ignored;
    client->close(ignored);
    upstream->close(ignored);
    held.cancel();
  }
};

asio::awaitable<void> pipe_one_way(std::shared_ptr<Tunnel> tunnel, bool from_client, Slot) {
  auto& from = from_client ? *tunnel->client : *tunnel->upstream;
  auto& to = from_client ? *tunnel->upstream : *tunnel->client;
  const std::shared_ptr<void> ended(nullptr, [tunnel, from_client](void*) {
    if (!from_client) tunnel->host_ended();
  });
  std::array<char, 32768> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
    if (from_client) {
      tunnel->client_sent = true;
      if (tunnel->reset_held) {
        // The browser has sent its request (or gone): the other direction now resets it.
        tunnel->held.cancel();
        co_return;
      }
    }
    if (n > 0) {
      if (!from_client) tunnel->host_sent = true;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
      if (wec) {
        if (was_reset(wec)) {
          if (from_client) tunnel->host_reset();
          reset_on_close(from);
        }
        break;
      }
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) {
      if (was_reset(ec)) {
        if (!from_client) tunnel->host_reset();
        if (!from_client && !tunnel->client_sent && !tunnel->host_sent) {
          tunnel->reset_held = true;
          tunnel->held.expires_after(tunnel->state->limits.reset_hold);
          co_await tunnel->held.async_wait(kUseTuple);
        }
        reset_on_close(to);
      }
      break;
    }
  }
  tunnel->close();
}

// A host as the browser asked for it, read as a URL's host is: lower case, without a final
// dot or IPv6 brackets.
std::string asked_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string name = lower(std::string(host));
  while (name.ends_with('.')) name.pop_back();
  return name;
}

template <typename Stream>
asio::awaitable<bool> send_reply(Stream& socket, std::uint8_t code) {
  // The bound address is not used by the browser: 0.0.0.0:0.
  std::array<std::uint8_t, 10> reply{kVersion, code, 0, 1, 0, 0, 0, 0, 0, 0};
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kUseTuple);
  co_return !ec;
}

// What a browser asked the gate for: the command and its destination as sent.
struct SocksRequest {
  std::uint8_t command = 0;
  std::uint8_t atyp = 0;
  std::string address;
  std::uint16_t port = 0;
};

// Reads the greeting, answers it, and reads the request. None when the client hangs up, speaks
// another version, offers no method the gate takes, or sends an address type it cannot read
// (which is answered here).
template <typename Stream>
asio::awaitable<std::optional<SocksRequest>> read_socks_request(Stream& client) {
  std::array<std::uint8_t, 262> buf{};
  auto read = [&](std::size_t n) -> asio::awaitable<bool> {
    auto [ec, got] = co_await asio::async_read(client, asio::buffer(buf.data(), n), kUseTuple);
    co_return !ec && got == n;
  };
  if (!co_await read(2) || buf[0] != kVersion) co_return std::nullopt;
  std::size_t methods = buf[1];
  if (!co_await read(methods)) co_return std::nullopt;
  bool no_auth = std::find(buf.begin(), buf.begin() + methods, kNoAuth) != buf.begin() + methods;
  std::array<std::uint8_t, 2> choice{kVersion, no_auth ? kNoAuth : kNoMethod};
  auto [wec, wn] = co_await asio::async_write(client, asio::buffer(choice), kUseTuple);
  if (wec || !no_auth) co_return std::nullopt;

  if (!co_await read(4) || buf[0] != kVersion) co_return std::nullopt;
  SocksRequest request;
  request.command = buf[1];
  request.atyp = buf[3];
  if (request.atyp == 1 || request.atyp == 4) {
    std::size_t n = request.atyp == 1 ? 4 : 16;
    if (!co_await read(n)) co_return std::nullopt;
    request.address.assign(reinterpret_cast<const char*>(buf.data()), n);
  } else if (request.atyp == 3) {
    if (!co_await read(1)) co_return std::nullopt;
    std::size_t n = buf[0];
    if (!co_await read(n)) co_return std::nullopt;
    request.address.assign(reinterpret_cast<const char*>(buf.data()), n);
  } else {
    co_await send_reply(client, kAddressNotSupported);
    co_return std::nullopt;
  }
  if (!co_await read(2)) co_return std::nullopt;
  request.port = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
  co_return request;
}

// A request the gate carries out: where to connect, the host rules applied, the wildcard that
// admitted the host (empty when the allow list names it), and the host and port asked for.
struct Admitted {
  HostRules::Destination to;
  std::string wildcard;
  std::string asked;
  std::uint16_t port = 0;
};

// Where the gate connects for `host` (as `socks_host` reads it) and `port`, admitted by the
// allow list's `entry`; none when the host rules give the name no address (noted so).
std::optional<Admitted> admitted_destination(HostGate::State& state, const std::string& host,
                                             std::uint16_t port, std::string entry) {
  std::string name = host;
  if (name.starts_with('[')) name = name.substr(1, name.size() - 2);
  HostRules::Destination to{std::move(name), port};
  if (state.rules) {
    auto mapped = state.rules->map(to.host, to.port);
    if (!mapped) {
      state.note_failure(asked_host(host), port, kNameNotResolved);
      return std::nullopt;
    }
    to = std::move(*mapped);
  }
  return Admitted{std::move(to), entry.starts_with("*.") ? std::move(entry) : std::string(),
                  asked_host(host), port};
}

// The destination of a request; a request the gate will not carry out is answered here, and
// gives none.
template <typename Stream>
asio::awaitable<std::optional<Admitted>> socks_destination(Stream& client, HostGate::State& state,
                                                           const SocksRequest& request) {
  if (request.command != kConnect) {
    co_await send_reply(client, kCommandNotSupported);
    co_return std::nullopt;
  }
  auto host = socks_host(request.atyp, request.address);
  auto entry = host ? state.decide(*host) : std::nullopt;
  if (!entry) {
    co_await send_reply(client, kNotAllowed);
    co_return std::nullopt;
  }
  auto admitted = admitted_destination(state, *host, request.port, std::move(*entry));
  if (!admitted) co_await send_reply(client, kHostUnreachable);
  co_return admitted;
}

// Where an admitted connection goes: its socket, connected; or why it failed (noted among the
// gate's failures) and the reply that tells the browser so. None when its client (if any) has
// hung up meanwhile. The socket is made on `ex`.
struct Opened {
  std::shared_ptr<tcp::socket> socket;
  ConnectFailure failure{};
};

asio::awaitable<std::optional<Opened>> open_upstream(StatePtr state, Admitted admitted,
                                                     std::shared_ptr<tcp::socket> client,
                                                     asio::any_io_executor ex) {
  HostRules::Destination to = std::move(admitted.to);
  // A name is looked up as the allow list read it: "site.test." is "site.test", which the
  // hosts file and the resolver know.
  to.host = lower(std::move(to.host));
  while (to.host.ends_with('.')) to.host.pop_back();
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal;
  if (auto ip = asio::ip::make_address(to.host, literal); !literal) {
    // An address needs no resolver, whose thread would add two hand-overs to every connection.
    endpoints.emplace_back(ip, to.port);
  } else {
    state->naming.fetch_add(1);
    auto named = std::shared_ptr<void>(nullptr, [state](void*) { state->naming.fetch_sub(1); });
    auto found = co_await state->lookups->find(to.host, std::move(admitted.wildcard), std::move(client),
                                               std::chrono::steady_clock::now() + state->limits.name_wait);
    named.reset();
    if (!found) co_return std::nullopt;  // the client has hung up: no one to answer
    for (const auto& address : *found) endpoints.emplace_back(address, to.port);
    if (endpoints.empty()) {
      state->note_failure(admitted.asked, admitted.port, kNameNotResolved);
      co_return Opened{nullptr, {kNameNotResolved, kHostUnreachable}};
    }
  }
  auto upstream = std::make_shared<tcp::socket>(ex);
  auto connected = co_await ql_core::with_timeout(asio::async_connect(*upstream, endpoints, kUseTuple),
                                                  state->limits.connect);
  auto cec = connected ? std::get<0>(*connected) : boost::system::error_code(asio::error::timed_out);
  if (cec) {
    auto failure = connect_failure(cec);
    state->note_failure(admitted.asked, admitted.port, failure.cause);
    co_return Opened{nullptr, failure};
  }
  boost::system::error_code ignored;
  upstream->set_option(tcp::no_delay(true), ignored);
  co_return Opened{std::move(upstream), {}};
}

asio::awaitable<void> serve(StatePtr state, std::shared_ptr<tcp::socket> client, Slot slot) {
  // A client that keeps the handshake hanging is hung up on; the timer goes with this frame.
  asio::steady_timer deadline(client->get_executor(), state->limits.handshake);
  auto handshaken = std::make_shared<bool>(false);  // an expiry already queued is too late
  deadline.async_wait([weak = std::weak_ptr<tcp::socket>(client),
                       handshaken](boost::system::error_code ec) {
    auto socket = weak.lock();
    if (ec || !socket || *handshaken) return;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto request = co_await read_socks_request(*client);
  if (!request) co_return;
  *handshaken = true;
  deadline.cancel();
  auto admitted = co_await socks_destination(*client, *state, *request);
  if (!admitted) co_return;
  auto ex = client->get_executor();  // the connection's strand
  // One opened for the document the browser is asking for takes no second connection.
  auto upstream = state->take_ready(admitted->asked, admitted->port);
  if (!upstream) {
    auto opened = co_await open_upstream(state, *admitted, client, ex);
    if (!opened) co_return;
    if (!opened->socket) {
      co_await send_reply(*client, opened->failure.reply);
      co_return;
    }
    upstream = std::move(opened->socket);
  }
  if (!co_await send_reply(*client, kSucceeded)) co_return;
  auto tunnel = std::make_shared<Tunnel>(state, client, upstream, std::move(admitted->asked), admitted->port);
  asio::co_spawn(ex, pipe_one_way(tunnel, false, slot), asio::detached);
  co_await pipe_one_way(tunnel, true, std::move(slot));
}

asio::awaitable<void> accept_loop(StatePtr state) {
  for (;;) {
    // Each connection gets a strand of its own: the two directions of a tunnel close each
    // other's sockets.
    auto strand = asio::make_strand(state->executor);
    auto [ec, socket] = co_await state->acceptor.async_accept(strand, kUseTuple);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or the like: give the open tunnels a moment to end instead of
      // spinning on the same error.
      asio::steady_timer pause(state->strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    state->accepted.fetch_add(1);
    boost::system::error_code ignored;
    if (state->open.load() >= state->limits.connections) {
      // Taken and closed at once: left in the backlog it would hold the browser waiting.
      socket.close(ignored);
      continue;
    }
    state->open.fetch_add(1);
    Slot slot(nullptr, [state](void*) { state->open.fetch_sub(1); });
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(strand,
                   serve(state, std::make_shared<tcp::socket>(std::move(socket)), std::move(slot)),
                   asio::detached);
  }
}

}  // namespace

ql_core::Result<std::shared_ptr<HostGate>> HostGate::start(asio::any_io_executor ex,
                                                           std::shared_ptr<const HostRules> rules,
                                                           GateLimits limits,
                                                           NameLookup lookup,
                                                           std::filesystem::path hosts_file) {
  auto state = std::make_shared<State>(ex);
  state->rules = std::move(rules);
  state->limits = limits;
  state->lookups =
      std::make_shared<Lookups>(std::move(lookup), limits, std::move(hosts_file));
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(at.protocol(), ec);
  if (!ec) state->acceptor.bind(at, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ql_core::failf("host gate: {}", ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();
  asio::co_spawn(state->strand, accept_loop(state), asio::detached);
  return std::shared_ptr<HostGate>(new HostGate(std::move(state)));
}

HostGate::~HostGate() {
  // Closed on its executor: the accept loop may be running there. Tunnels already open end
  // with their connections.
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

void HostGate::admit(std::shared_ptr<const std::vector<std::string>> allow_hosts,
                     std::shared_ptr<RunControl> run) {
  std::lock_guard lock(state_->mu);
  state_->allow = std::move(allow_hosts);
  state_->run = std::move(run);
}

std::uint16_t HostGate::port() const {
  return state_->port;
}

std::string HostGate::proxy_server() const {
  return "socks5://127.0.0.1:" + std::to_string(state_->port);
}

std::size_t HostGate::accepted() const {
  return state_->accepted.load();
}

std::size_t HostGate::refused() const {
  return state_->refused.load();
}

std::size_t HostGate::open_connections() const {
  return state_->open.load();
}

std::size_t HostGate::waiting_for_names() const {
  return state_->naming.load();
}

std::optional<std::string> HostGate::connection_failure(std::string_view host, std::uint16_t port,
                                                        std::chrono::steady_clock::time_point since) const {
  if (auto cause = connection_failure_at(host, port, since)) return cause;
  std::lock_guard lock(state_->failures_mu);
  const auto& failures = state_->failures;
  // Failures since then the gate no longer keeps may have had another cause.
  if (state_->forgotten >= since) return std::nullopt;
  std::optional<std::string_view> only;
  for (auto it = failures.rbegin(); it != failures.rend() && it->at >= since; ++it) {
    if (only && *only != it->cause) return std::nullopt;
    only = it->cause;
  }
  if (!only) return std::nullopt;
  return std::string(*only);
}

std::optional<std::string> HostGate::connection_failure_at(std::string_view host, std::uint16_t port,
                                                           std::chrono::steady_clock::time_point since) const {
  const std::string name = asked_host(host);
  std::lock_guard lock(state_->failures_mu);
  const auto& failures = state_->failures;
  // The newest first: a host failed again since is named by its latest failure.
  for (auto it = failures.rbegin(); it != failures.rend() && it->at >= since; ++it)
    if (it->host == name && it->port == port) return std::string(it->cause);
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> HostGate::prepare(std::string host, std::uint16_t port) {
  auto state = state_;
  const std::string asked = asked_host(host);
  if (asked.empty()) co_return std::nullopt;
  auto turn = state->begin_opening(asked, port);
  if (turn.what == State::Turn::Pass) co_return std::nullopt;
  if (turn.what == State::Turn::Wait) {
    // Held too: let go, its request would meet what the first one met under the proxy's name.
    auto outcome = co_await turn.outcome.wait();
    co_return outcome ? std::move(*outcome) : std::nullopt;
  }
  // However this frame ends (its executor stopped too), the opening is over.
  std::shared_ptr<tcp::socket> kept;
  std::optional<std::string> failed;
  // A copy is answered (co_return would move it): the opening's end tells the waiting ones.
  const auto copy = [](const std::optional<std::string>& cause) { return cause; };
  const std::shared_ptr<void> ended(nullptr, [state, asked, port, &kept, &failed](void*) {
    state->end_opening(asked, port, std::move(kept), std::move(failed));
  });
  std::shared_ptr<const std::vector<std::string>> list;
  {
    std::lock_guard lock(state->mu);
    list = state->allow;
  }
  // Admitted as the browser's request will be; a host that is not is the guard's to refuse.
  const std::string bracketed = asked.find(':') == std::string::npos ? asked : "[" + asked + "]";
  auto entry = list ? admitting_entry(*list, "http://" + bracketed + "/") : std::nullopt;
  if (!entry) co_return std::nullopt;
  auto admitted = admitted_destination(*state, bracketed, port, std::move(*entry));
  if (!admitted) {
    failed = std::string(kNameNotResolved);
    co_return copy(failed);
  }
  auto opened = co_await open_upstream(state, std::move(*admitted), nullptr, state->executor);
  if (!opened) co_return std::nullopt;
  if (!opened->socket) {
    failed = std::string(opened->failure.cause);
    co_return copy(failed);
  }
  kept = opened->socket;
  // One no request took (the browser found what it asked for elsewhere) is let go.
  auto expiry = std::make_shared<asio::steady_timer>(state->executor, state->limits.ready_life);
  expiry->async_wait([expiry, weak = std::weak_ptr<State>(state),
                      socket = std::weak_ptr<tcp::socket>(opened->socket)](boost::system::error_code) {
    auto s = weak.lock();
    auto sock = socket.lock();
    if (s && sock) s->drop_ready(sock);
  });
  co_return std::nullopt;
}

bool HostGate::opening(std::string_view host, std::uint16_t port) const {
  const std::string asked = asked_host(host);
  std::lock_guard lock(state_->ready_mu);
  const auto& opening = state_->opening;
  return std::any_of(opening.begin(), opening.end(),
                     [&](const State::Opening& o) { return o.host == asked && o.port == port; });
}

HostGate::Reading HostGate::read_request(std::string_view bytes) const {
  asio::io_context io;
  ql_core::MemoryStream client(io.get_executor(), bytes);
  Reading reading;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (auto request = co_await read_socks_request(client))
          if (auto admitted = co_await socks_destination(client, *state_, *request))
            reading.destination = std::move(admitted->to);
      },
      asio::detached);
  io.run();
  reading.written = client.written();
  return reading;
}

}  // namespace ql_journey
