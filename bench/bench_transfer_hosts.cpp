// Two whole programs on two test hosts (A in dvh1, B in dvh2, one bridge), run inside
//   scripts/netns --hosts 2 build/bench/bench_transfer_hosts [--bytes N] [--runs N] [--only speed|memory]
// speed:  B downloads A's offered file (default 1 GiB) `runs` times (default 3), each host on its own
//         Xvfb with the X11 platform and clipboard sync on, as a user runs them. Each run moves the
//         same file from A's folder to B's folder over plain TCP and over TLS 1.3 on TCP (GnuTLS,
//         AES-128-GCM, the download's own cipher) between the same two addresses right before, so
//         all three see the same machine. Every download is compared byte for byte with the source. Prints MB/s per run,
//         the medians and the ratio to TLS (targets: every run >= 250 MB/s, median >= 0.8x TLS),
//         and the CPU time per GiB of each host's busiest thread during the download (the
//         thread that bounds the speed when CPUs are shared), with the time it waited, ready,
//         for a CPU (other work on the machine taking it).
// memory: each host's Rss at link (paired, session up, clipboard sync on), right after the work
//         (three 3840x2160 PNG copies A -> B through the clipboard and one download of the file)
//         and 60 s later (target: within 10 MB of the Rss at link).
// --perf FILE records the first download on both hosts with perf (call graphs) into FILE.
// Needs root for the namespaces, Xvfb, and xclip for the memory part; the data lives in the
// system temp folder.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "net/quic/quic_tls.h"
#include "platform/png_codec.h"
#include "support/netns_host.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void write_pattern_file(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(57);
  for (uint64_t left = bytes; left > 0;) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), left));
    out.write(block.data(), static_cast<std::streamsize>(k));
    left -= k;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return x.eof() && y.eof();
    if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

// ---- the TCP references: A's thread in dvh1 sends the file, B's thread in dvh2 writes it ----

// The cipher the download negotiates (the QUIC layer prefers AES-128-GCM).
constexpr char kTlsPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM";

// One transfer of `source` to `target` over TCP from `from_ns` (listening on `from_ip`) to
// `to_ns`, with or without TLS; MB/s from connect to the last byte written, 0 on failure.
double tcp_copy(const std::string& from_ns, const std::string& from_ip, const std::string& to_ns, const fs::path& source,
                const fs::path& target, bool tls, const net::quic::TlsCredentials& server_creds,
                const net::quic::TlsCredentials& client_creds) {
  std::atomic<uint16_t> port{0};
  std::atomic<bool> listening{false}, failed{false};
  std::thread sender([&] {
    in_netns(from_ns, [&] {
      int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, from_ip.c_str(), &a.sin_addr);
      if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) {
        failed = true;
        listening = true;
        ::close(lfd);
        return 0;
      }
      socklen_t l = sizeof a;
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
      port = ntohs(a.sin_port);
      listening = true;
      int fd = ::accept(lfd, nullptr, nullptr);
      ::close(lfd);
      gnutls_session_t s = nullptr;
      if (tls) {
        gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_TICKETS);
        gnutls_priority_set_direct(s, kTlsPriority, nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, server_creds.get());
        gnutls_transport_set_int(s, fd);
        int rv;
        do rv = gnutls_handshake(s);
        while (rv < 0 && !gnutls_error_is_fatal(rv));
      }
      int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> buf(256 * 1024);
      for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = tls ? gnutls_record_send(s, buf.data() + off, static_cast<size_t>(n - off))
                          : ::send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            failed = true;
            break;
          }
          off += w;
        }
        if (failed) break;
      }
      ::close(in);
      if (s) {
        gnutls_bye(s, GNUTLS_SHUT_WR);
        gnutls_deinit(s);
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
      return 0;
    });
  });
  while (!listening) std::this_thread::sleep_for(1ms);
  double mbps = 0;
  if (!failed) {
    mbps = in_netns(to_ns, [&] {
      const auto t0 = steady_clock::now();
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, from_ip.c_str(), &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0.0;
      }
      gnutls_session_t s = nullptr;
      if (tls) {
        gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
        gnutls_priority_set_direct(s, kTlsPriority, nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, client_creds.get());
        gnutls_transport_set_int(s, fd);
        int rv;
        do rv = gnutls_handshake(s);
        while (rv < 0 && !gnutls_error_is_fatal(rv));
      }
      int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::vector<char> buf(256 * 1024);
      uint64_t got = 0;
      for (;;) {
        ssize_t n = tls ? gnutls_record_recv(s, buf.data(), buf.size()) : ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
        got += static_cast<uint64_t>(n);
      }
      ::close(out);
      const double secs = duration<double>(steady_clock::now() - t0).count();
      if (s) gnutls_deinit(s);
      ::close(fd);
      return static_cast<double>(got) / 1e6 / secs;
    });
  }
  sender.join();
  if (mbps > 0 && !same_bytes(source, target)) {
    std::fprintf(stderr, "%s copy differs from the source\n", tls ? "TLS" : "TCP");
    mbps = 0;
  }
  std::error_code ec;
  fs::remove(target, ec);
  return mbps;
}

// ---- the hosts ----

struct Rss {
  double a = 0, b = 0;  // MB
};

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1000.0;  // kB
  return 0;
}

// A shell command on `host`'s display in its namespace; whether it ended with status 0 in 20 s.
bool on_display(const NetnsHost& host, const std::string& command, std::string* out = nullptr) {
  auto file = host.data_dir() / "bench-cmd.out";
  NetnsProcess p(host.netns(), {"sh", "-c", command}, {"DISPLAY=" + host.display()}, file, host.data_dir() / "bench-cmd.err");
  if (!p.wait_exit(20s) || !WIFEXITED(p.exit_status()) || WEXITSTATUS(p.exit_status()) != 0) return false;
  if (out) {
    std::ifstream in(file, std::ios::binary);
    *out = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return true;
}

// A 3840x2160 screenshot-like PNG: flat panels, gradients and noisy text-like rows.
std::vector<uint8_t> screenshot_png(uint32_t seed) {
  platform::RgbaImage img;
  img.width = 3840;
  img.height = 2160;
  img.rgba.resize(size_t(img.width) * img.height * 4);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = &img.rgba[(size_t(y) * img.width + x) * 4];
      const bool text_row = (y / 24) % 3 == 1 && (x / 400) % 2 == 0;
      const uint8_t noise = text_row ? static_cast<uint8_t>(rng() & 0xff) : 0;
      p[0] = static_cast<uint8_t>((x * 255 / img.width) ^ noise ^ seed);
      p[1] = static_cast<uint8_t>(y * 255 / img.height) ^ noise;
      p[2] = static_cast<uint8_t>(((x / 64 + y / 64) & 1) ? 200 : 40);
      p[3] = 255;
    }
  auto png = platform::encode_png_rgba(img);
  return png ? *png : std::vector<uint8_t>{};
}

struct Hosts {
  std::unique_ptr<NetnsHost> a, b;
  PairedHosts paired;
  std::string file_id;
};

base::Result<Hosts> start_hosts(const fs::path& root, bool xvfb, const fs::path& source) {
  auto names = netns_words("DANVELO_NETNS_HOSTS");
  if (names.size() < 2) return base::fail("run me inside scripts/netns --hosts 2");
  Hosts h;
  std::string why;
  h.a = NetnsHost::start({.netns = names[0], .data_dir = root / "a", .xvfb = xvfb, .display_first = 710}, &why);
  if (!h.a) return base::fail(why);
  h.b = NetnsHost::start({.netns = names[1], .data_dir = root / "b", .xvfb = xvfb, .display_first = 730}, &why);
  if (!h.b) return base::fail(why);
  auto paired = pair_hosts(*h.a, *h.b);
  if (!paired) return base::fail(paired.error());
  h.paired = *paired;
  if (xvfb)
    for (NetnsHost* host : {h.a.get(), h.b.get()})
      if (auto r = host->invoke("set_clipboard_sync", Json{{"enabled", true}}); !r) return base::fail(r.error());
  if (auto c = connect_paired(*h.a, *h.b, h.paired); !c) return base::fail(c.error());
  auto added = h.a->invoke("upload_files_to_cache", Json{{"paths", Json::array({source.string()})}});
  if (!added || !added->is_array() || added->size() != 1) return base::fail("upload failed");
  h.file_id = text((*added)[0], "fileId");
  bool listed = eventually([&] {
    auto files = h.b->invoke("get_cached_transfers");
    if (!files || !files->is_array()) return false;
    for (const auto& f : *files)
      if (text(f, "fileId") == h.file_id) return true;
    return false;
  }, 20s, 50ms);
  if (!listed) return base::fail("B does not list A's file");
  return h;
}

// Each thread's time on a CPU and time spent ready, waiting for one, so far (ns), from
// /proc/PID/task/TID/schedstat.
struct ThreadTimes {
  uint64_t run = 0, wait = 0;
};
std::map<int, ThreadTimes> thread_times(pid_t pid) {
  std::map<int, ThreadTimes> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    ThreadTimes t;
    if (in >> t.run >> t.wait) out[std::stoi(task.path().filename().string())] = t;
  }
  return out;
}

// The thread that took the most CPU time between the two readings: its CPU and wait seconds.
std::pair<double, double> busiest_thread_s(const std::map<int, ThreadTimes>& before, const std::map<int, ThreadTimes>& after) {
  ThreadTimes most;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const ThreadTimes d = it == before.end() ? t : ThreadTimes{t.run - it->second.run, t.wait - it->second.wait};
    if (d.run > most.run) most = d;
  }
  return {static_cast<double>(most.run) / 1e9, static_cast<double>(most.wait) / 1e9};
}

struct DownloadFigures {
  double mbps = 0;
  double cpu_a = 0, cpu_b = 0;    // the busiest thread's CPU seconds per GiB
  double wait_a = 0, wait_b = 0;  // ... and its seconds per GiB waiting for a CPU
};

// One download of the file by B; MB/s, 0 on failure or a byte that differs.
DownloadFigures download(Hosts& h, const fs::path& source, const fs::path& folder) {
  const auto cpu_a0 = thread_times(h.a->process().pid()), cpu_b0 = thread_times(h.b->process().pid());
  const auto t0 = steady_clock::now();
  auto saved = h.b->invoke("save_transfer_file", Json{{"fileId", h.file_id}, {"uploaderDeviceId", h.paired.a_device},
                                                      {"targetDir", folder.string()}, {"askLocation", false}});
  const double secs = duration<double>(steady_clock::now() - t0).count();
  const double gib = static_cast<double>(fs::file_size(source)) / (1ull << 30);
  const auto [run_a, wait_a] = busiest_thread_s(cpu_a0, thread_times(h.a->process().pid()));
  const auto [run_b, wait_b] = busiest_thread_s(cpu_b0, thread_times(h.b->process().pid()));
  DownloadFigures figures{.cpu_a = run_a / gib, .cpu_b = run_b / gib, .wait_a = wait_a / gib, .wait_b = wait_b / gib};
  if (!saved || !saved->is_string()) {
    std::fprintf(stderr, "download failed: %s\n", saved ? "no path" : saved.error().c_str());
    return {};
  }
  const fs::path path = saved->get<std::string>();
  const bool same = same_bytes(source, path);
  std::error_code ec;
  fs::remove(path, ec);
  if (!same) {
    std::fprintf(stderr, "the downloaded bytes differ\n");
    return {};
  }
  figures.mbps = static_cast<double>(fs::file_size(source)) / 1e6 / secs;
  return figures;
}

int speed(const fs::path& root, const fs::path& source, int runs, const std::string& perf_out) {
  auto names = netns_words("DANVELO_NETNS_HOSTS");
  auto addrs = netns_words("DANVELO_NETNS_ADDRS");
  auto server_creds = net::quic::TlsCredentials::self_signed("bench.local");
  auto client_creds = net::quic::TlsCredentials::client();
  if (!server_creds || !client_creds) return 1;
  // The hosts as a user has them: the X11 platform on a display each, capture and clipboard
  // threads running, clipboard sync on.
  auto hosts = start_hosts(root, true, source);
  if (!hosts) {
    std::fprintf(stderr, "hosts: %s\n", hosts.error().c_str());
    return 1;
  }
  const fs::path folder = root / "b-downloads";
  fs::create_directories(folder);
  std::vector<double> tcp, tls, ours, cpu_a, cpu_b, wait_a, wait_b;
  std::printf("== %llu bytes from %s (A) to %s (B), %d runs\n", (unsigned long long)fs::file_size(source), addrs[0].c_str(),
              addrs[1].c_str(), runs);
  std::printf("run   plain TCP   TLS 1.3/TCP   download   download/TLS   busiest thread CPU s/GiB A, B (waiting for a CPU)\n");
  for (int r = 0; r < runs; ++r) {
    tcp.push_back(tcp_copy(names[0], addrs[0], names[1], source, folder / "tcp.bin", false, **server_creds, **client_creds));
    tls.push_back(tcp_copy(names[0], addrs[0], names[1], source, folder / "tls.bin", true, **server_creds, **client_creds));
    // With --perf, the first download is profiled on both hosts (perf record -g).
    std::unique_ptr<NetnsProcess> perf;
    if (r == 0 && !perf_out.empty()) {
      const std::string pids = std::to_string(hosts->a->process().pid()) + "," + std::to_string(hosts->b->process().pid());
      perf = std::make_unique<NetnsProcess>(names[0], std::vector<std::string>{"perf", "record", "-F", "2000", "-g", "-p", pids, "-o", perf_out},
                                            std::vector<std::string>{}, root / "perf.out", root / "perf.err");
      std::this_thread::sleep_for(1s);
    }
    const DownloadFigures got = download(*hosts, source, folder);
    ours.push_back(got.mbps);
    cpu_a.push_back(got.cpu_a);
    cpu_b.push_back(got.cpu_b);
    wait_a.push_back(got.wait_a);
    wait_b.push_back(got.wait_b);
    if (perf) {
      perf->signal(SIGINT);
      perf->wait_exit(30s);
    }
    std::printf("%3d  %7.1f MB/s  %7.1f MB/s  %6.1f MB/s   %.2f           %.2f, %.2f (%.2f, %.2f)\n", r + 1, tcp.back(), tls.back(),
                ours.back(), tls.back() > 0 ? ours.back() / tls.back() : 0, got.cpu_a, got.cpu_b, got.wait_a, got.wait_b);
    std::fflush(stdout);
  }
  const double slowest = *std::min_element(ours.begin(), ours.end());
  std::printf("median %6.1f MB/s  %7.1f MB/s  %6.1f MB/s   %.2f           %.2f, %.2f (%.2f, %.2f)\n", median(tcp), median(tls),
              median(ours), median(ours) / median(tls), median(cpu_a), median(cpu_b), median(wait_a), median(wait_b));
  std::printf("every run >= 250 MB/s: %s (slowest %.1f);  median >= 0.8x TLS: %s\n", slowest >= 250 ? "met" : "missed", slowest,
              median(ours) >= 0.8 * median(tls) ? "met" : "missed");
  for (auto* h : {&hosts->a, &hosts->b}) (*h)->stop();
  return 0;
}

int memory(const fs::path& root, const fs::path& source) {
  auto hosts = start_hosts(root, true, source);
  if (!hosts) {
    std::fprintf(stderr, "hosts: %s\n", hosts.error().c_str());
    return 1;
  }
  Hosts& h = *hosts;
  auto rss = [&] { return Rss{rss_mb(h.a->process().pid()), rss_mb(h.b->process().pid())}; };
  std::this_thread::sleep_for(5s);  // start-up work settles
  const Rss at_link = rss();
  // Three different screenshots copied on A, each waited for on B's clipboard.
  for (uint32_t i = 0; i < 3; ++i) {
    const auto png = screenshot_png(i + 1);
    const fs::path file = root / ("shot" + std::to_string(i) + ".png");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!on_display(*h.a, "xclip -selection clipboard -t image/png -i " + file.string())) {
      std::fprintf(stderr, "xclip could not take the image on A\n");
      return 1;
    }
    std::string before;
    const bool arrived = eventually([&] {
      std::string got;
      return on_display(*h.b, "xclip -selection clipboard -t image/png -o | wc -c", &got) && std::stoull("0" + got) > 1000 &&
             got != before && (before = got, true);
    }, 30s, 200ms);
    if (!arrived) std::fprintf(stderr, "copy %u did not reach B\n", i + 1);
    // B's own clipboard owner (the program) now holds the image; a later copy must replace it.
  }
  const fs::path folder = root / "b-downloads";
  fs::create_directories(folder);
  const double mbps = download(h, source, folder).mbps;
  const Rss after = rss();
  std::this_thread::sleep_for(60s);
  const Rss later = rss();
  std::printf("== memory: three 3840x2160 clipboard images A -> B and one %.0f MB download (%.1f MB/s)\n",
              static_cast<double>(fs::file_size(source)) / 1e6, mbps);
  std::printf("host  Rss at link   after the work   60 s later   later - at link\n");
  bool met = true;
  for (auto [name, link, done, last] : {std::tuple{"A", at_link.a, after.a, later.a}, std::tuple{"B", at_link.b, after.b, later.b}}) {
    std::printf("%-4s  %7.1f MB     %7.1f MB      %7.1f MB    %+6.1f MB\n", name, link, done, last, last - link);
    met = met && last - link <= 10.0;
  }
  std::printf("each host within 10 MB of its Rss at link 60 s after the work: %s\n", met ? "met" : "missed");
  for (auto* p : {&h.a, &h.b}) (*p)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int runs = 3;
  std::string only, perf_out;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--perf")) perf_out = argv[i + 1];
    if (!std::strcmp(argv[i], "--bytes")) bytes = std::stoull(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::stoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  if (!std::getenv("DANVELO_TESTHOST")) ::setenv("DANVELO_TESTHOST", DANVELO_TESTHOST_DEFAULT, 1);
  if (netns_words("DANVELO_NETNS_HOSTS").size() < 2) {
    std::fprintf(stderr, "run me inside scripts/netns --hosts 2\n");
    return 2;
  }
  const fs::path root = unique_run_folder("danvelo-bench-hosts-");
  fs::create_directories(root);
  const fs::path source = root / "offered.bin";
  write_pattern_file(source, bytes);
  int status = 0;
  if (only.empty() || only == "speed") status |= speed(root / "speed", source, runs, perf_out);
  if (only.empty() || only == "memory") status |= memory(root / "memory", source);
  std::error_code ec;
  if (std::getenv("BENCH_KEEP")) {
    std::printf("kept %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return status;
}
