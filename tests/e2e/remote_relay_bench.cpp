// Throughput of the remote relays between two real nodes in network namespaces, against the same transfer
// made directly from A's namespace to B: a download of a large file, and an upload of one through the single-file
// and the folder route. Prints MB/s, the ratios and node A's peak memory. Disabled: run by bench/relay.sh, never
// part of pass/fail.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "multipart_form.h"
#include "peer_lab.h"
#include "temp_home.h"
#include "util/encoding.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The size is given in MiB and shifted to bytes: the default 1024 becomes 1 GiB.
std::uint64_t bench_bytes() {
  const char* mib = std::getenv("RELAY_BENCH_MIB");
  return static_cast<std::uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
}

// At least one turn always runs, because the medians in Compared index into their vectors and need
// an entry there.
int bench_runs() {
  const char* runs = std::getenv("RELAY_BENCH_RUNS");
  return std::max(1, runs ? std::atoi(runs) : 3);
}

void make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1u << 20, '\0');
  // The fixed start value gives the same bytes on every run. It must not be 0, since xorshift
  // would then yield zeros forever.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // incompressible enough
      std::memcpy(&block[i], &x, 8);
    }
    // The last block is trimmed to what is still owed: for 2.5 MiB, the third write puts out 0.5
    // MiB.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

// One transfer's result. A status of 0 means it didn't complete. For a download `bytes` is counted
// as data arrives, for an upload it is the file's size set beforehand, so there only the status
// shows success.
struct Timed {
  double seconds = 0;
  std::uint64_t bytes = 0;
  long status = 0;
  // Decimal megabytes: 1 GiB in 2 s gives 536.9 MB/s.
  double mbs() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

// Both clients move the bytes in large pieces (libcurl with 512 KiB buffers), so neither figure is bound by the
// client: what differs between the direct and the relayed transfer is the node in between.
constexpr long CLIENT_BUFFER = 512 * 1024;

Timed timed_get(const std::string& netns, const std::string& host, const std::string& target) {
  Timed t;
  // The namespace decides what the loopback address means: from A's namespace it reaches node A,
  // which is how the relayed transfers are started.
  test::run_in_netns(netns, [&] {
    CURL* curl = curl_easy_init();
    const std::string url = "http://" + host + ":" + std::to_string(test::PeerLab::NODE_PORT) + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 900L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, CLIENT_BUFFER);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. The data is counted and dropped, so no client disk write enters the timing; returning
    // less than was offered would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void* user) {
          *static_cast<std::uint64_t*>(user) += size * n;
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t.bytes);
    const auto start = std::chrono::steady_clock::now();
    // A timeout or a broken connection leaves the status at 0, which the check for 200 at the end
    // then reports.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_cleanup(curl);
  });
  return t;
}

// The body of a one-file multipart form (`part` with `name`, then `fields`), read from `file` as curl asks.
struct FormBody {
  std::string head, tail;
  std::ifstream file;
  // `sent` counts over head, file and tail together, and its value alone tells which of the three
  // is next.
  std::uint64_t size = 0, sent = 0;

  // Hands out one section per call and may return less than curl has room for: a 150-byte head
  // goes out alone, and the next call starts on the file.
  static std::size_t read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto& b = *static_cast<FormBody*>(user);
    const std::size_t room = size * n;
    if (b.sent < b.head.size()) {
      const std::size_t take = std::min<std::size_t>(room, b.head.size() - b.sent);
      std::memcpy(buffer, b.head.data() + b.sent, take);
      b.sent += take;
      return take;
    }
    const std::uint64_t file_end = b.head.size() + b.size;
    if (b.sent < file_end) {
      b.file.read(buffer, static_cast<std::streamsize>(std::min<std::uint64_t>(room, file_end - b.sent)));
      const auto got = static_cast<std::size_t>(b.file.gcount());
      b.sent += got;
      // Returning 0 would tell curl that the body is complete. If the file runs dry while bytes
      // are still owed, the transfer is aborted instead.
      return got > 0 ? got : CURL_READFUNC_ABORT;
    }
    const std::size_t at = static_cast<std::size_t>(b.sent - file_end);
    // Once the tail is out, `at` equals its size and `take` is 0, which ends the body.
    const std::size_t take = std::min<std::size_t>(room, b.tail.size() - at);
    std::memcpy(buffer, b.tail.data() + at, take);
    b.sent += take;
    return take;
  }
};

// POSTs a one-file multipart form, the file part `part` named `name` and streamed from `file`, then `fields`.
Timed timed_upload(const std::string& netns, const std::string& host, const std::string& target, const fs::path& file,
                   const std::string& part, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  // Has to be the same boundary that test::multipart_content_type() announces, or the receiver
  // finds no parts.
  const std::string boundary = test::TEST_BOUNDARY;
  FormBody body;
  body.head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part + "\"; filename=\"" + name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The CRLF in front of each delimiter belongs to the delimiter, so the stored file gains no
  // extra bytes.
  for (const auto& [key, value] : fields)
    body.tail += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value;
  body.tail += "\r\n--" + boundary + "--\r\n";
  body.file.open(file, std::ios::binary);
  body.size = fs::file_size(file);
  Timed t;
  // Only the file's bytes count towards throughput, not the form around them.
  t.bytes = body.size;
  test::run_in_netns(netns, [&] {
    CURL* curl = curl_easy_init();
    const std::string url = "http://" + host + ":" + std::to_string(test::PeerLab::NODE_PORT) + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 900L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The announced length must equal what FormBody::read hands out in total, so head, file and
    // tail are all final before this point.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.head.size() + body.size + body.tail.size()));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, CLIENT_BUFFER);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, FormBody::read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + test::multipart_content_type()).c_str());
    // An empty "Expect:" stops curl from sending "Expect: 100-continue" and waiting for an interim
    // answer, which would add to the measured time.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Without a write callback curl would print the node's reply to stdout, among the results.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    const auto start = std::chrono::steady_clock::now();
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // curl doesn't copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  return t;
}

// The first three fields of /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Direct and relayed transfers of one kind, run in turns (direct, relayed, direct, ...) so that both see the same
// load on the machine; `before` runs ahead of each transfer, outside the timing.
struct Compared {
  // Entry i of both vectors comes from the same turn; ratio() depends on that pairing.
  std::vector<Timed> direct, relay;
  // The median over the turns of relayed/direct throughput, and the median throughput of each side.
  double ratio() const {
    std::vector<double> r;
    // Compares within a turn first and takes the median afterwards, so a slow spell that hits both
    // sides of a turn largely cancels out. Ratios of 0.80, 0.95 and 0.90 give 0.90; with an even
    // count the upper middle one is taken.
    for (std::size_t i = 0; i < direct.size(); ++i) r.push_back(relay[i].mbs() / direct[i].mbs());
    std::sort(r.begin(), r.end());
    return r[r.size() / 2];
  }
  // Works on a copy, as sorting the original would break the pairing by turn. The quotient of the
  // two medians can therefore differ from ratio().
  static double median_mbs(std::vector<Timed> all) {
    std::sort(all.begin(), all.end(), [](const Timed& x, const Timed& y) { return x.mbs() < y.mbs(); });
    return all[all.size() / 2].mbs();
  }
};

Compared compare(
    int runs, const std::function<Timed()>& direct, const std::function<Timed()>& relay,
    const std::function<void()>& before = [] {}) {
  Compared out;
  for (int i = 0; i < runs; ++i) {
    before();
    out.direct.push_back(direct());
    // Runs again so that the relayed transfer starts from the same state as the direct one.
    // Nothing runs after it, so the last relayed upload's files are still there when compare
    // returns.
    before();
    out.relay.push_back(relay());
  }
  return out;
}

TEST(RemoteRelayBench, DISABLED_LargeFileThroughTheRelayAgainstDirect) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  const std::uint64_t size = bench_bytes();
  // Declared before the lab and so destroyed after it: B's shared folder outlives the nodes.
  test::TempHome files;
  const fs::path share = files.path() / "b-share";
  fs::create_directories(share / "bench");
  // The file serves as download source and as upload source. It lies beside "bench", not in it, so
  // `clean` leaves it alone.
  make_file(share / "big.bin", size);

  test::PeerLab lab;
  auto& a = lab.add_node({.email = "bench@example.com"});
  const json config = {{"shared_folders",
                        {{"f-bench",
                          {{"name", "bench"},
                           {"path", share.string()},
                           {"is_default", false},
                           {"password_protected", false},
                           {"permissions", {{"type", "account_wide"}}}}}}}};
  // B must accept incoming files, or it would refuse the single-file uploads.
  auto& b =
      lab.add_node({.email = "bench@example.com", .settings = {{"accept_incoming", true}}, .folder_config = config});
  const std::string remote = "/api/remote/" + util::percent_encode(b.device_id);
  // A can relay only once it has learned B's address from the account's device list, so the bench
  // waits for a first relayed answer.
  ASSERT_TRUE(test::PeerLab::eventually([&] { return lab.local_call(a, "GET", remote + "/folders").status == 200; },
                                        test::PeerLab::SYNC_WAIT));
  // The peak never falls, so it is read before the transfers; any rise in the later reading came
  // after this point.
  const std::size_t idle_kib = a.process->peak_resident_kib();

  // The direct transfers reach B from another host and need a token issued for B; the relayed
  // requests carry none.
  const auto token = lab.fetch_token(a, b.device_id);
  ASSERT_TRUE(token);
  const std::string direct_pairs =
      "device_id=" + util::percent_encode(a.device_id) + "&cap=" + util::percent_encode(*token);
  const int runs = bench_runs();
  const std::string load_before = load_average();
  // Every upload starts with the earlier ones' files gone and their writes flushed.
  const auto clean = [&] {
    // Folder uploads land here and single files in B's "Received", so both are cleared before
    // every upload.
    fs::remove_all(share / "bench");
    fs::remove_all(b.home / "TSY_bench@example.com" / "Received");
    ::sync();
  };

  // Downloads write nothing on B, so no cleaning step is passed.
  const Compared down = compare(
      runs,
      [&] { return timed_get(a.host.name, b.host.lan_ip, "/api/files/big.bin?folder_id=f-bench&" + direct_pairs); },
      [&] { return timed_get(a.host.name, "127.0.0.1", remote + "/files/big.bin?folder_id=f-bench&subpath="); });
  const Compared up = compare(
      runs,
      [&] {
        return timed_upload(a.host.name, b.host.lan_ip, "/api/upload?" + direct_pairs, share / "big.bin", "file",
                            "direct.bin", {{"sender_name", "bench"}});
      },
      [&] {
        return timed_upload(a.host.name, "127.0.0.1", remote + "/upload", share / "big.bin", "file", "relay.bin", {});
      },
      clean);
  const Compared folder = compare(
      runs,
      [&] {
        // The file name carries a relative path, which puts the upload into the "bench" folder
        // that `clean` empties.
        return timed_upload(a.host.name, b.host.lan_ip, "/api/upload-folder?" + direct_pairs, share / "big.bin",
                            "files[]", "bench/direct.bin", {{"folder_id", "f-bench"}});
      },
      [&] {
        return timed_upload(a.host.name, "127.0.0.1", remote + "/upload-folder", share / "big.bin", "files[]",
                            "bench/relay.bin", {{"folder_id", "f-bench"}});
      },
      clean);
  const std::size_t peak_kib = a.process->peak_resident_kib();

  for (const auto* c : {&down, &up, &folder})
    for (const auto* side : {&c->direct, &c->relay})
      for (const Timed& t : *side) {
        // A failed transfer would distort the medians, so each one is checked before the figures
        // are printed.
        EXPECT_EQ(t.status, 200);
        EXPECT_EQ(t.bytes, size);
      }
  // Checks the last folder upload through A on B's disk, since the byte count of an upload is not
  // measured.
  EXPECT_EQ(fs::file_size(share / "bench" / "relay.bin"), size);

  std::printf(
      "\nrelay bench: %llu MiB between two nodes (LAN bridge between namespaces), %d turns of direct then relayed\n",
      static_cast<unsigned long long>(size >> 20), runs);
  const auto line = [](const char* what, const Compared& c) {
    std::printf("  %-14s direct %8.1f MB/s   through A %8.1f MB/s   ratio relay/direct %.3f (median of the turns)\n",
                what, Compared::median_mbs(c.direct), Compared::median_mbs(c.relay), c.ratio());
  };
  line("download", down);
  line("upload", up);
  line("folder upload", folder);
  std::printf("  goals: upload >= 0.9, download >= 0.9\n");
  std::printf("  load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(), load_average().c_str());
  std::printf("  node A peak RSS (VmHWM):  %zu KiB (%zu KiB before the transfers)\n", peak_kib, idle_kib);
}

}  // namespace
