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

util::FileCache<std::string> text_cache(std::chrono::milliseconds settle) {
  return util::FileCache<std::string>(
      [](const util::TextRead& read) { return read.state == util::FileState::ok ? read.text : "<none>"; }, settle);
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
