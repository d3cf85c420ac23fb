/*
 * Puts small bash programs on PATH in place of real ones and reads back what they recorded. The
 * test and the scripts share nothing but one folder: answer() writes numbered answer folders, a
 * running script takes the first that fits and writes a numbered call folder, and calls() turns
 * those folders into structs. Answers must be queued before the program runs, since a script looks
 * for one only during its own call.
 */
#include "command_standin.h"

#include <sys/stat.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace tessary::test {

namespace {

const char* SCRIPT = R"SH(#!/bin/bash
PATH=/usr/bin:/bin
dir="$(cd "$(dirname "$0")/.." && pwd)"
name="${0##*/}"
exec 9>"$dir/lock"
flock 9
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
call="$dir/calls/$n"
mkdir -p "$call"
printf '%s' "$name" > "$call/program"
if [ $# -gt 0 ]; then printf '%s\0' "$@" > "$call/argv"; else : > "$call/argv"; fi
env -0 > "$call/env"
i=0
for a in "$@"; do
  if [ -f "$a" ]; then
    mkdir -p "$call/files"
    cp "$a" "$call/files/$i"
    stat -c %a "$a" | tr -d '\n' > "$call/files/$i.mode"
  fi
  i=$((i + 1))
done
if [[ -n "$TSY_TARGET" && "$TSY_TARGET" == *.bat && -f "$TSY_TARGET" ]]; then
  cp "$TSY_TARGET" "$call/batch"
  printf '%s' "$TSY_TARGET" > "$call/batch_path"
  stat -c %a "$(dirname "$TSY_TARGET")" | tr -d '\n' > "$call/batch_dir_mode"
fi
for arg in "$@"; do
  if [[ "$arg" == /*.deb && -f "$arg" ]]; then
    cp "$arg" "$call/deb"
    printf '%s' "$arg" > "$call/deb_path"
    stat -c '%a %U' "$(dirname "$arg")" | tr -d '\n' > "$call/deb_dir"
  fi
done
joined="$*"
ans=""
if [ -d "$dir/answers/$name" ]; then
  for a in $(ls "$dir/answers/$name" | sort -n); do
    cand="$dir/answers/$name/$a"
    if [ -f "$cand/match" ]; then
      m="$(cat "$cand/match")"
      [[ "$joined" == *"$m"* ]] || continue
    fi
    ans="$cand"
    break
  done
fi
if [ -z "$ans" ]; then exit 1; fi
if [ -f "$ans/batch_result" ] && [ -f "$TSY_TARGET" ]; then
  res=$(grep -a -o '> "[^"]*"' "$TSY_TARGET" | tail -1 | sed 's/^> "//; s/"$//')
  [ -n "$res" ] && cp "$ans/batch_result" "$res"
fi
if [ -f "$ans/touch_lnk" ] && [ -n "$TSY_LNK" ]; then : > "$TSY_LNK"; fi
[ -f "$ans/out" ] && cat "$ans/out"
[ -f "$ans/err" ] && cat "$ans/err" >&2
code=$(cat "$ans/code")
[ -f "$ans/keep" ] || rm -rf "$ans"
exit "$code"
)SH";

// Each string ends with a NUL, so empty arguments survive: "a\0\0" gives "a" and "", while empty
// input gives no strings at all.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    out.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// The scripts must lie exactly one level below dir_, because each finds the shared folder as the
// parent of its own.
CommandStandIn::CommandStandIn(TempHome& home, const std::vector<std::string>& programs) {
  dir_ = home.path() / "standin";
  bin_ = dir_ / "bin";
  fs::create_directories(bin_);
  fs::create_directories(dir_ / "calls");
  for (const auto& p : programs) {
    write_file(bin_ / p, SCRIPT);
    ::chmod((bin_ / p).c_str(), 0755);
  }
  // Only the stand-ins are found: a removed one is missing, not the machine's program of that name.
  home.set_env("PATH", bin_.string());
}

void CommandStandIn::answer(const std::string& program, const StandInAnswer& a) {
  // The counter runs across all programs, so numbers may have gaps within one program but still
  // rise in queueing order.
  const fs::path d = dir_ / "answers" / program / std::to_string(++answers_);
  fs::create_directories(d);
  write_file(d / "out", a.out);
  write_file(d / "err", a.err);
  write_file(d / "code", std::to_string(a.code));
  // The script tests whether this file exists, so an empty match text must leave it out to mean
  // any call.
  if (!a.match.empty()) write_file(d / "match", a.match);
  if (a.keep) write_file(d / "keep", "");
  if (a.batch_result) write_file(d / "batch_result", *a.batch_result);
  if (a.touch_lnk) write_file(d / "touch_lnk", "");
}

std::vector<StandInCall> CommandStandIn::calls() const {
  std::vector<std::pair<int, StandInCall>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "calls", ec)) {
    const fs::path d = entry.path();
    StandInCall c;
    c.program = read_file(d / "program");
    c.argv = split_nul(read_file(d / "argv"));
    for (const auto& kv : split_nul(read_file(d / "env"))) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) c.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // This folder exists only when an argument named a file; the error code turns a missing one
    // into an empty loop instead of an exception.
    for (const auto& seen : fs::directory_iterator(d / "files", ec)) {
      const std::string file = seen.path().filename().string();
      if (seen.path().extension() == ".mode") continue;
      c.files[std::stoul(file)] = {read_file(seen.path()), read_file(d / "files" / (file + ".mode"))};
    }
    if (fs::exists(d / "batch")) {
      c.batch = read_file(d / "batch");
      c.batch_path = read_file(d / "batch_path");
      c.batch_dir_mode = read_file(d / "batch_dir_mode");
    }
    if (fs::exists(d / "deb")) {
      c.deb = read_file(d / "deb");
      c.deb_path = read_file(d / "deb_path");
      c.deb_dir = read_file(d / "deb_dir");
    }
    found.emplace_back(std::stoi(d.filename().string()), std::move(c));
  }
  // Directory order is arbitrary, and comparing numbers rather than names puts call 10 after call
  // 9.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StandInCall> out;
  for (auto& [n, c] : found) out.push_back(std::move(c));
  return out;
}

std::vector<StandInCall> CommandStandIn::calls_of(const std::string& program) const {
  std::vector<StandInCall> out;
  for (auto& c : calls())
    if (c.program == program) out.push_back(std::move(c));
  return out;
}

void CommandStandIn::remove(const std::string& program) {
  std::error_code ec;
  fs::remove(bin_ / program, ec);
}

}  // namespace tessary::test
