#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/settings.h"
#include "temp_home.h"
#include "util/file_cache.h"
#include "util/file_watch.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

// Sets both file times to `seconds` + `nanoseconds` (the status-change time moves to now, as for any edit).
void set_times(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rewrites the file in place (same inode), as an editor that truncates and writes does.
void write_in_place(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string text_or_none(const util::TextRead& read) {
  return read.state == util::FileState::ok ? read.text : "<none>";
}

// A cache that checks the file with a stat at every use (as for a file no watch vouches for).
util::FileCache<std::string> text_cache(std::chrono::milliseconds settle) {
  return util::FileCache<std::string>(text_or_none, settle, nullptr);
}

// Edits made outside this process in the same second, each noticed at the next read, while reads between them
// are answered from the cache. `settle` is zero so that every stamp is trusted at once: only the stamp can tell.
TEST(FileCache, EveryKindOfOutsideEditShowsAtTheNextRead) {
  test::TempHome home;
  const fs::path file = home.path() / "state.json";
  const time_t second = 1'700'000'000;
  test::write_file(file, "{\"a\": 1}");
  set_times(file, second, 100);

  auto cache = text_cache(std::chrono::milliseconds(0));
  EXPECT_EQ(cache.get(file)->value, "{\"a\": 1}");
  EXPECT_EQ(cache.get(file)->value, "{\"a\": 1}");
  EXPECT_EQ(cache.reads(), 1u) << "an unchanged file is not read again";

  struct Edit {
    const char* name;
    std::function<void()> apply;
    std::string expected;
  };
  const std::vector<Edit> edits = {
      {"other size, same modification time",
       [&] {
         write_in_place(file, "{\"a\": 22}");
         set_times(file, second, 100);
       },
       "{\"a\": 22}"},
      {"same size, modification time a nanosecond later",
       [&] {
         write_in_place(file, "{\"a\": 33}");
         set_times(file, second, 101);
       },
       "{\"a\": 33}"},
      {"same size and times, replaced by a rename (another inode)",
       [&] {
         const fs::path next = home.path() / "next.json";
         test::write_file(next, "{\"a\": 44}");
         set_times(next, second, 101);
         fs::rename(next, file);
       },
       "{\"a\": 44}"},
      {"same size and modification time, only the status-change time moves",
       [&] {
         write_in_place(file, "{\"a\": 55}");
         set_times(file, second, 101);
       },
       "{\"a\": 55}"},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    const std::size_t before = cache.reads();
    // The last case only differs from the one before in ctime: give the clock a tick to move on.
    ::usleep(20'000);
    edit.apply();
    EXPECT_EQ(cache.get(file)->value, edit.expected);
    EXPECT_EQ(cache.get(file)->value, edit.expected);
    EXPECT_EQ(cache.reads(), before + 1);
  }

  // A file that goes is gone at once; one that comes back is read.
  fs::remove(file);
  EXPECT_EQ(cache.get(file)->state, util::FileState::missing);
  EXPECT_EQ(cache.get(file)->value, "<none>");
  test::write_file(file, "{}");
  EXPECT_EQ(cache.get(file)->value, "{}");

  // Another path is another file; forget() makes the next use read.
  const fs::path other = home.path() / "other.json";
  test::write_file(other, "[1]");
  EXPECT_EQ(cache.get(other)->value, "[1]");
  const std::size_t before = cache.reads();
  cache.forget();
  EXPECT_EQ(cache.get(other)->value, "[1]");
  EXPECT_EQ(cache.reads(), before + 1);
}

TEST(FileCache, UnreadableFilesAreNotKept) {
  test::TempHome home;
  const fs::path file = home.path() / "state.json";
  fs::create_directory(file);  // opens, but its bytes cannot be read
  auto cache = text_cache(std::chrono::milliseconds(0));
  const auto failed = cache.get(file);
  EXPECT_EQ(failed->state, util::FileState::unreadable);
  EXPECT_EQ(failed->error, "Is a directory");
  EXPECT_EQ(failed->value, "<none>");
  fs::remove(file);
  test::write_file(file, "ok");
  EXPECT_EQ(cache.get(file)->value, "ok");
}

// File times come from a coarse clock: an entry read within the settle time of the file's last change is not
// trusted, so an edit in the same tick that keeps size and times is still seen.
TEST(FileCache, AFreshlyChangedFileIsReadAgainUntilItSettles) {
  test::TempHome home;
  const fs::path file = home.path() / "state.json";
  test::write_file(file, "{\"a\": 1}");
  auto cache = text_cache(util::DEFAULT_SETTLE);
  EXPECT_EQ(cache.get(file)->value, "{\"a\": 1}");
  EXPECT_EQ(cache.get(file)->value, "{\"a\": 1}");
  EXPECT_EQ(cache.reads(), 2u);

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write_in_place(file, "{\"a\": 2}");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(cache.get(file)->value, "{\"a\": 2}");
}

// The settings as the node reads them: an edit made outside shows at the next read, the node's own write too.
TEST(FileCache, SettingsSeeOutsideEditsAndOwnWrites) {
  test::TempHome home;
  test::write_file(config::settings_path(), "{\"discoverable\": true}");
  EXPECT_TRUE(config::is_discoverable());
  test::write_file(config::settings_path(), "{\"discoverable\":false}");  // same size, same second
  EXPECT_FALSE(config::is_discoverable());
  EXPECT_FALSE(config::read_settings().discoverable());
  ASSERT_TRUE(config::set_discoverable(true));
  EXPECT_TRUE(config::is_discoverable());
  test::write_file(config::settings_path(), "{\"device_name\": \"Desk\", \"vpn_ip\": \" 10.0.0.9 \"}");
  const auto snapshot = config::read_settings();
  EXPECT_TRUE(snapshot.discoverable());
  EXPECT_EQ(snapshot.effective_device_name(), "Desk");
  EXPECT_EQ(snapshot.vpn_ip(), "10.0.0.9");
}

}  // namespace

namespace {

// One request's reads of a watched file: they share one look at the change notices.
std::string read_in_request(util::FileCache<std::string>& cache, const fs::path& file) {
  const util::FileWatch::RequestScope request;
  return cache.get(file)->value;
}

// Every way a state file can change outside the node shows in the next request, though the file is not looked
// at between changes (nor when it is missing). Sizes and times are kept alike on purpose: only the notices tell.
TEST(FileCache, WatchedFileShowsEveryOutsideEditAtTheNextRequest) {
  test::TempHome home;
  util::FileWatch watch;
  auto cache = util::FileCache<std::string>(text_or_none, util::DEFAULT_SETTLE, &watch);
  const fs::path folder = home.path() / "outer" / "data";
  const fs::path file = folder / "state.json";
  const time_t second = 1'700'000'000;

  // Missing, with the folder missing too: kept as missing until something comes.
  EXPECT_EQ(read_in_request(cache, file), "<none>");
  EXPECT_EQ(read_in_request(cache, file), "<none>");
  EXPECT_EQ(cache.reads(), 1u);
  test::write_file(file, "{\"a\": 1}");
  set_times(file, second, 100);
  EXPECT_EQ(read_in_request(cache, file), "{\"a\": 1}");

  // A request reads the notices once, however often it uses the file; another request looks again.
  const std::size_t looks = watch.looks();
  {
    const util::FileWatch::RequestScope request;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.get(file)->value, "{\"a\": 1}");
  }
  EXPECT_EQ(watch.looks(), looks + 1);

  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Edit {
    const char* name;
    std::function<void()> apply;
    std::string expected;
  };
  const std::vector<Edit> edits = {
      {"rewritten in place, same size and times",
       [&] {
         write_in_place(file, "{\"a\": 2}");
         set_times(file, second, 100);
       },
       "{\"a\": 2}"},
      {"replaced by a rename, same size and times",
       [&] {
         const fs::path next = folder / "next.json";
         test::write_file(next, "{\"a\": 3}");
         set_times(next, second, 100);
         fs::rename(next, file);
       },
       "{\"a\": 3}"},
      {"edited through a hard link in another folder",
       [&] {
         fs::create_hard_link(file, elsewhere / "link.json");
         write_in_place(elsewhere / "link.json", "{\"a\": 4}");
         set_times(file, second, 100);
       },
       "{\"a\": 4}"},
      {"removed", [&] { fs::remove(file); }, "<none>"},
      {"created again", [&] { test::write_file(file, "{\"a\": 5}"); }, "{\"a\": 5}"},
      {"its folder renamed away, a new one in its place",
       [&] {
         fs::rename(folder, home.path() / "outer" / "old");
         test::write_file(file, "{\"a\": 6}");
       },
       "{\"a\": 6}"},
      {"a folder above renamed away, a new one in its place",
       [&] {
         fs::rename(home.path() / "outer", home.path() / "old-outer");
         test::write_file(file, "{\"a\": 7}");
       },
       "{\"a\": 7}"},
      {"its folder removed", [&] { fs::remove_all(folder); }, "<none>"},
      {"its folder and the file back", [&] { test::write_file(file, "{\"a\": 8}"); }, "{\"a\": 8}"},
      {"the same file moved in from elsewhere",
       [&] {
         test::write_file(elsewhere / "moved.json", "{\"a\": 9}");
         set_times(elsewhere / "moved.json", second, 100);
         fs::rename(elsewhere / "moved.json", file);
       },
       "{\"a\": 9}"},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    edit.apply();
    const std::size_t reads = cache.reads();
    EXPECT_EQ(read_in_request(cache, file), edit.expected);
    EXPECT_EQ(read_in_request(cache, file), edit.expected);
    EXPECT_EQ(cache.reads(), reads + 1) << "read once after the change, then kept";
  }

  // Neither the node's own reads nor other files coming, changing and going next to it or above make it read
  // again.
  const std::size_t reads = cache.reads();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(read_in_request(cache, file), "{\"a\": 9}");
    test::write_file(folder / "other.json", std::to_string(i));
    fs::rename(folder / "other.json", folder / "other2.json");
    test::write_file(home.path() / "outer" / "next-to-the-folder", "x");
    fs::remove(home.path() / "outer" / "next-to-the-folder");
  }
  EXPECT_EQ(read_in_request(cache, file), "{\"a\": 9}");
  EXPECT_EQ(cache.reads(), reads);
}

// A request that runs long looks at the notices again, so its later reads see what changed meanwhile.
TEST(FileCache, ALongRequestLooksAgain) {
  test::TempHome home;
  util::FileWatch watch;
  auto cache = util::FileCache<std::string>(text_or_none, util::DEFAULT_SETTLE, &watch);
  const fs::path file = home.path() / "state.json";
  test::write_file(file, "1");
  const util::FileWatch::RequestScope request;
  EXPECT_EQ(cache.get(file)->value, "1");
  write_in_place(file, "2");
  ::usleep(static_cast<useconds_t>(util::FileWatch::RECHECK_AFTER.count() * 1000 + 20'000));
  EXPECT_EQ(cache.get(file)->value, "2");
}

// Paths the notices cannot vouch for are checked with a stat at every use, and still show every edit.
TEST(FileCache, LinkedPathsAreNotWatched) {
  test::TempHome home;
  util::FileWatch watch;
  const fs::path real = home.path() / "real";
  test::write_file(real / "state.json", "1");
  fs::create_directory_symlink(real, home.path() / "linked-folder");
  fs::create_symlink(real / "state.json", home.path() / "linked.json");
  const std::vector<fs::path> linked = {home.path() / "linked-folder" / "state.json", home.path() / "linked.json"};
  EXPECT_TRUE(watch.current(real / "state.json").has_value());
  EXPECT_FALSE(watch.current("relative/state.json").has_value());
  EXPECT_FALSE(watch.current(real / ".." / "real" / "state.json").has_value());
  for (const auto& path : linked) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(watch.current(path).has_value());
    auto cache = util::FileCache<std::string>(text_or_none, std::chrono::milliseconds(0), &watch);
    EXPECT_EQ(read_in_request(cache, path), test::read_file(real / "state.json"));
    const std::string next = test::read_file(real / "state.json") + "0";
    write_in_place(real / "state.json", next);
    EXPECT_EQ(read_in_request(cache, path), next);
  }
}

}  // namespace
