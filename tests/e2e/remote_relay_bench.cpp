// Throughput of the remote relays between two real nodes in network namespaces, against the same transfer
// made directly from A's namespace to B: a download of a large file and an upload of one. Prints MB/s, the
// ratios and node A's peak memory. Disabled: run by bench/relay.sh, never part of pass/fail.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

std::uint64_t bench_bytes() {
  const char* mib = std::getenv("RELAY_BENCH_MIB");
  return static_cast<std::uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
}

void make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1u << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // incompressible enough
      std::memcpy(&block[i], &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

struct Timed {
  double seconds = 0;
  std::uint64_t bytes = 0;
  int status = 0;
  double mbs() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

Timed timed_get(const std::string& netns, const std::string& host, const std::string& target) {
  Timed t;
  test::run_in_netns(netns, [&] {
    httplib::Client client(host, test::PeerLab::NODE_PORT);
    client.set_read_timeout(900);
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Get(target, [&](const char*, std::size_t n) {
      t.bytes += n;
      return true;
    });
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.status = r ? r->status : 0;
  });
  return t;
}

// POSTs a one-file multipart form ("files[]" with `name`, then "folder_id") streamed from `file`.
Timed timed_upload(const std::string& netns, const std::string& host, const std::string& target, const fs::path& file,
                   const std::string& name, const std::string& folder_id) {
  const std::string boundary = test::TEST_BOUNDARY;
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"" +
                           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"folder_id\"\r\n\r\n" +
                           folder_id + "\r\n--" + boundary + "--\r\n";
  const std::uint64_t size = fs::file_size(file);
  Timed t;
  t.bytes = size;
  test::run_in_netns(netns, [&] {
    httplib::Client client(host, test::PeerLab::NODE_PORT);
    client.set_read_timeout(900);
    client.set_write_timeout(900);
    std::ifstream in(file, std::ios::binary);
    std::string chunk(1u << 20, '\0');
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Post(
        target, head.size() + size + tail.size(),
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == 0) return sink.write(head.data(), head.size());
          if (offset < head.size() + size) {
            in.read(chunk.data(),
                    static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), head.size() + size - offset)));
            return sink.write(chunk.data(), static_cast<std::size_t>(in.gcount()));
          }
          return sink.write(tail.data(), tail.size());
        },
        test::multipart_content_type());
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.status = r ? r->status : 0;
  });
  return t;
}

TEST(RemoteRelayBench, DISABLED_LargeFileThroughTheRelayAgainstDirect) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  const std::uint64_t size = bench_bytes();
  test::TempHome files;
  const fs::path share = files.path() / "b-share";
  fs::create_directories(share / "bench");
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
  auto& b = lab.add_node({.email = "bench@example.com", .folder_config = config});
  const std::string remote = "/api/remote/" + util::percent_encode(b.device_id);
  ASSERT_TRUE(
      test::PeerLab::eventually([&] { return lab.local_call(a, "GET", remote + "/folders").status == 200; }, 40s));
  const long idle_kib = test::peak_rss_kib(a.process->pid());

  const auto token = lab.fetch_token(a, b.device_id);
  ASSERT_TRUE(token);
  const std::string direct_pairs =
      "device_id=" + util::percent_encode(a.device_id) + "&cap=" + util::percent_encode(*token);

  const Timed direct_down =
      timed_get(a.host.name, b.host.lan_ip, "/api/files/big.bin?folder_id=f-bench&" + direct_pairs);
  const Timed relay_down = timed_get(a.host.name, "127.0.0.1", remote + "/files/big.bin?folder_id=f-bench&subpath=");
  const Timed direct_up = timed_upload(a.host.name, b.host.lan_ip, "/api/upload-folder?" + direct_pairs,
                                       share / "big.bin", "bench/direct.bin", "f-bench");
  const Timed relay_up = timed_upload(a.host.name, "127.0.0.1", remote + "/upload-folder", share / "big.bin",
                                      "bench/relay.bin", "f-bench");
  const long peak_kib = test::peak_rss_kib(a.process->pid());

  for (const auto* t : {&direct_down, &relay_down, &direct_up, &relay_up}) {
    EXPECT_EQ(t->status, 200);
    EXPECT_EQ(t->bytes, size);
  }
  EXPECT_EQ(fs::file_size(share / "bench" / "relay.bin"), size);

  std::printf("\nrelay bench: %llu MiB between two nodes (LAN bridge between namespaces)\n",
              static_cast<unsigned long long>(size >> 20));
  std::printf("  download direct from B:   %8.1f MB/s\n", direct_down.mbs());
  std::printf("  download through A:       %8.1f MB/s   ratio relay/direct %.3f\n", relay_down.mbs(),
              relay_down.mbs() / direct_down.mbs());
  std::printf("  upload direct to B:       %8.1f MB/s\n", direct_up.mbs());
  std::printf("  upload through A:         %8.1f MB/s   ratio relay/direct %.3f\n", relay_up.mbs(),
              relay_up.mbs() / direct_up.mbs());
  std::printf("  node A peak RSS (VmHWM):  %ld KiB (%ld KiB before the transfers)\n", peak_kib, idle_kib);
}

}  // namespace
