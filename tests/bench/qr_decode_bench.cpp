// Decodes the WireGuard QR codes of one image file, as the file scan does, and prints the time it took:
// "<milliseconds> <codes found>". The benchmark script runs it under /usr/bin/time for the peak memory.

#include <chrono>
#include <cstdio>

#include "wgqr/qr_scan.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto found = tessary::wgqr::scan_image_file_for_configs(argv[1]);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!found.ok()) {
    std::fprintf(stderr, "%s\n", found.error().c_str());
    return 1;
  }
  std::printf("%.1f %zu\n", ms, found.value().size());
  return 0;
}
