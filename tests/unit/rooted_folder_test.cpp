/*
 * Checks on real files that util::RootedFolder opens, lists, makes and removes entries below one
 * folder and refuses walks that leave it, along with the listing and renaming helpers beside it.
 * The fixture lays out a folder of files, links and a pipe next to a second folder that has to
 * stay out of reach. The tests compare errno values, where EXDEV stands for a walk that left the
 * folder, then look at the disk through std::filesystem to see what was really touched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "temp_home.h"
#include "util/rooted_folder.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

// Reads until read() returns 0 or fails; a failure ends the loop like the end of the file does, so
// it shows up as text that is too short.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Both folders sit side by side in a temporary home, so "../outside" from the root names a place
// that really exists: a refusal cannot be mistaken for a missing file.
class RootedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.path() / "shared";
    outside = home.path() / "outside";
    test::write_file(outside / "secret.txt", "secret");
    fs::create_directories(outside / "dir");
    test::write_file(root / "a.txt", "A");
    test::write_file(root / "sub" / "b.txt", "B");
    // A backslash is an ordinary character in a name here, so this makes one file directly in the
    // root and no subfolder.
    test::write_file(root / "back\\slash", "backslash");
    fs::create_symlink(root / "a.txt", root / "abs-in");
    // A relative target is resolved from the folder that holds the link, so this one starts at the
    // root and the next one, "../a.txt", starts at sub and climbs back to the root.
    fs::create_symlink("sub/b.txt", root / "rel-in");
    fs::create_symlink("../a.txt", root / "sub" / "up-in");
    fs::create_directory_symlink(root / "sub", root / "dir-in");
    fs::create_symlink(outside / "secret.txt", root / "abs-out");
    fs::create_symlink("../outside/secret.txt", root / "rel-out");
    fs::create_directory_symlink(outside / "dir", root / "dir-out");
    // "gone" is not created, so the link names a missing entry inside the root.
    fs::create_symlink(root / "gone", root / "dangling");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink(root, root / "self");
    // A plain blocking open of a pipe without a writer would wait for one, so the "pipe" row also
    // shows that open_file comes back with an error instead of hanging.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  }

  test::TempHome home;
  fs::path root, outside;
};

// Every step of a walk counts, not just where it ends: sub/round-trip climbs from sub over the
// root to the home and returns to a.txt, yet it is refused with EXDEV.
TEST_F(RootedFolderTest, OpensFilesOnlyInside) {
  fs::create_directory_symlink("sub", root / "rel-dir-in");
  fs::create_symlink("../../shared/a.txt", root / "sub" / "round-trip");  // out of the folder and back in
  auto folder = util::RootedFolder::open(root);
  ASSERT_TRUE(folder) << folder.error().message();
  struct Row {
    const char* path;
    int err;  // 0: opens, with `content`
    std::string content;
  };
  // A link is resolved before the ".." after it, so rel-dir-in/../a.txt goes to sub, up to the
  // root and finds "A". A trailing slash asks for a folder, hence ENOTDIR for a file. A dangling
  // link gives ENOENT as the last name but ENOLINK when more names follow. The empty path is the
  // root itself, a folder, so it gives EISDIR.
  const std::vector<Row> rows = {
      {"a.txt", 0, "A"},
      {"sub/b.txt", 0, "B"},
      {"sub//./b.txt/", ENOTDIR, ""},
      {"sub//./b.txt", 0, "B"},
      {"sub/../a.txt", 0, "A"},
      {"back\\slash", 0, "backslash"},
      {"abs-in", 0, "A"},
      {"rel-in", 0, "B"},
      {"sub/up-in", 0, "A"},
      {"dir-in/b.txt", 0, "B"},
      {"rel-dir-in/b.txt", 0, "B"},
      {"rel-dir-in/../a.txt", 0, "A"},
      {"rel-dir-in/up-in", 0, "A"},
      {"self/sub/up-in", 0, "A"},
      {"self/a.txt", 0, "A"},
      {"..", EXDEV, ""},
      {"../outside/secret.txt", EXDEV, ""},
      {"sub/../../outside/secret.txt", EXDEV, ""},
      {"abs-out", EXDEV, ""},
      {"rel-out", EXDEV, ""},
      {"dir-out/x", EXDEV, ""},
      {"sub/round-trip", EXDEV, ""},
      {"rel-dir-in/../../outside/secret.txt", EXDEV, ""},
      {"dangling", ENOENT, ""},
      {"dangling/x", ENOLINK, ""},
      {"loop", ELOOP, ""},
      {"missing", ENOENT, ""},
      {"a.txt/x", ENOTDIR, ""},
      {"sub", EISDIR, ""},
      {"", EISDIR, ""},
      {"pipe", EINVAL, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto file = folder->open_file(row.path);
    if (row.err == 0) {
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(read_all(file->fd.get()), row.content);
      EXPECT_EQ(file->size, row.content.size());
      EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);  // reads wait for the bytes
      // Close-on-exec keeps the descriptor from passing to programs this process starts.
      EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().value(), row.err) << file.error().message();
    }
  }
  // A NUL inside a name never reaches the system cut short.
  EXPECT_FALSE(folder->open_file(std::string("a.txt\0x", 7)));
  // A path longer than the system takes in one piece is walked all the same.
  std::string deep;
  // 48 names of 99 letters plus a slash make 4800 bytes, above the usual PATH_MAX of 4096, while
  // each single name stays within the file system's limit.
  for (int i = 0; i < 48; ++i) deep += std::string(99, 'd') + "/";
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  {
    auto bottom = folder->folder(deep, true);
    ASSERT_TRUE(bottom) << bottom.error().message();
    // The file is made relative to the bottom folder's descriptor, since the kernel would refuse
    // the full path as too long.
    const util::UniqueFd made(::openat(bottom->fd(), "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(made);
    ASSERT_EQ(::write(made.get(), "F", 1), 1);
  }
  auto far = folder->open_file(deep + "f.txt");
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(read_all(far->fd.get()), "F");
  EXPECT_EQ(folder->open_file(deep + "missing").error().value(), ENOENT);
  // The first 99 characters are the topmost folder's name without its slash, so the whole chain
  // goes. remove() returns an error code, and false means success.
  EXPECT_FALSE(folder->remove(deep.substr(0, 99)));  // through descriptors: too long a path for the home's clean-up
  // An absolute path counts only under the folder's own path.
  EXPECT_TRUE(folder->open_file((folder->path() / "a.txt").string()));
  EXPECT_EQ(folder->open_file((outside / "secret.txt").string()).error().value(), EXDEV);
}

TEST_F(RootedFolderTest, MagicLinksLeadNowhere) {
  // The links under /proc name open files and folders of a process without a path of their own; one inside
  // the folder is a way out of it.
  const util::UniqueFd secret(::open((outside / "secret.txt").c_str(), O_RDONLY | O_CLOEXEC));
  // O_PATH gives a mere reference to the folder, which is enough for a link to it to appear under
  // /proc/self/fd.
  const util::UniqueFd dir(::open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(secret);
  ASSERT_TRUE(dir);
  auto proc = util::RootedFolder::open("/proc/self");
  ASSERT_TRUE(proc) << proc.error().message();
  // Three ways out: a link to an open file as the last name, a link to an open folder in the
  // middle, and the process's "root" link, which leads to / and from there to the same file.
  for (const std::string& path :
       {"fd/" + std::to_string(secret.get()), "fd/" + std::to_string(dir.get()) + "/secret.txt",
        "root" + outside.string() + "/secret.txt"}) {
    SCOPED_TRACE(path);
    auto file = proc->open_file(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().value(), EXDEV) << file.error().message();
  }
  // What is really there still opens.
  EXPECT_TRUE(proc->open_file("status"));
}

TEST_F(RootedFolderTest, SubfoldersAreRootsOfTheirOwn) {
  auto folder = util::RootedFolder::open(root);
  ASSERT_TRUE(folder);
  auto sub = folder->folder("dir-in");
  ASSERT_TRUE(sub) << sub.error().message();
  // The subfolder was reached through the link dir-in, but it reports the real path of what was
  // opened.
  EXPECT_EQ(sub->path(), fs::canonical(root / "sub"));
  EXPECT_TRUE(sub->open_file("b.txt"));
  EXPECT_EQ(sub->open_file("up-in").error().value(), EXDEV);  // inside the folder, outside this subfolder
  EXPECT_EQ(folder->folder("dir-out").error().value(), EXDEV);
  EXPECT_EQ(folder->folder("a.txt").error().value(), ENOTDIR);
  // Made on request, never through a link out.
  auto made = folder->folder("new/deeper", true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(root / "new" / "deeper"));
  // The walk stops at the link before anything is made, so the next line finds no new folder on
  // the other side.
  EXPECT_EQ(folder->folder("dir-out/new", true).error().value(), EXDEV);
  EXPECT_FALSE(fs::exists(outside / "dir" / "new"));
  // Making missing folders does not extend to the target of a dangling link: "gone" stays absent.
  EXPECT_EQ(folder->folder("dangling/x", true).error().value(), ENOLINK);
  EXPECT_FALSE(fs::exists(root / "gone"));
}

TEST_F(RootedFolderTest, RemovesEntriesThemselvesAndNeverTheRoot) {
  fs::create_directories(root / "tree" / "x");
  test::write_file(root / "tree" / "x" / "f", "f");
  test::write_file(outside / "dir" / "kept", "k");
  // A link out, deep inside the tree to be removed: the removal has to delete the link and not
  // descend into it, or "kept" would be lost.
  fs::create_directory_symlink(outside / "dir", root / "tree" / "x" / "out");
  auto folder = util::RootedFolder::open(root);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->remove("tree"));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(outside / "dir" / "kept"));
  EXPECT_FALSE(folder->remove("abs-out"));  // the link, not its target
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  // "self" points to the root, so following it here would empty the folder under test.
  EXPECT_FALSE(folder->remove("self"));
  EXPECT_TRUE(fs::exists(root / "a.txt"));
  // The path resolves to the root, which cannot be removed through its own object, whichever
  // spelling leads there.
  EXPECT_EQ(folder->remove("sub/..").value(), EBUSY);
  EXPECT_EQ(folder->remove(".").value(), EBUSY);
  EXPECT_EQ(folder->remove("../outside").value(), EXDEV);
  EXPECT_FALSE(folder->remove("sub/."));  // ends on a folder: that folder goes
  EXPECT_FALSE(fs::exists(root / "sub"));
  EXPECT_EQ(folder->remove("missing").value(), ENOENT);
}

TEST_F(RootedFolderTest, AComponentSwappedForALinkLeadsNowhere) {
  auto folder = util::RootedFolder::open(root);
  ASSERT_TRUE(folder);
  auto sub = folder->folder("sub");
  ASSERT_TRUE(sub);
  // After the check the folder is moved away and a link out takes its name: the open folder still is the one
  // that was checked, and a fresh walk finds the link and refuses it.
  fs::rename(root / "sub", root / "moved");
  fs::create_directory_symlink(outside, root / "sub");
  auto file = sub->open_file("b.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(file->fd.get()), "B");
  // The open descriptor still refers to the folder now called "moved", which holds no secret.txt;
  // ENOENT shows that the new link was not consulted.
  EXPECT_EQ(sub->open_file("secret.txt").error().value(), ENOENT);
  EXPECT_EQ(folder->open_file("sub/secret.txt").error().value(), EXDEV);
  EXPECT_EQ(folder->stat("sub").error().value(), EXDEV);
  // entry() finds the last name without following it, so it succeeds where stat(), which follows
  // the link, is refused.
  auto entry = folder->entry("sub");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "sub");
}

TEST_F(RootedFolderTest, ListsEntriesWithoutFollowing) {
  auto folder = util::RootedFolder::open(root);
  ASSERT_TRUE(folder);
  auto sub = folder->folder("sub");
  ASSERT_TRUE(sub);
  auto entries = sub->list();
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& e : *entries) {
    names.insert(e.name);
    // The type is that of the entry itself: a followed link would show up as the regular file
    // a.txt.
    if (e.name == "up-in") EXPECT_TRUE(S_ISLNK(e.info.st_mode));
  }
  EXPECT_EQ(names, (std::set<std::string>{"b.txt", "up-in"}));
}

TEST_F(RootedFolderTest, NameListingsSayWhyTheyAreEmpty) {
  const util::UniqueFd dir(::open((root / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The value -1 is no errno, so it reveals whether a successful call wrote to the variable.
  int err = -1;
  auto names = util::list_names(dir.get(), &err);
  EXPECT_EQ(err, -1) << "a whole listing leaves the error alone";
  ASSERT_EQ(names.size(), 2u);
  // The read position belongs to the open descriptor, so without a rewind this second listing
  // would come back empty.
  names = util::list_names(dir.get());
  EXPECT_EQ(names.size(), 2u) << "listing again starts from the first entry";

  const util::UniqueFd file(::open((root / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(util::list_names(file.get(), &err).empty());
  EXPECT_EQ(err, ENOTDIR);
  err = -1;
  EXPECT_TRUE(util::list_names(-1, &err).empty());
  EXPECT_EQ(err, EBADF);
}

}  // namespace

namespace {

// With n.txt and n (1).txt taken, the first free name is n (2).txt; the existing files keep their
// text, and the strict rename reports EEXIST instead of choosing another name.
TEST_F(RootedFolderTest, FreeNamesNeverReplace) {
  auto folder = util::RootedFolder::open(root);
  ASSERT_TRUE(folder);
  test::write_file(root / "n.txt", "old");
  test::write_file(root / "n (1).txt", "old 1");
  test::write_file(root / "incoming", "new");
  auto placed = util::rename_to_free_name(folder->fd(), "incoming", folder->fd(), "n.txt", false);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, "n (2).txt");
  EXPECT_EQ(test::read_file(root / "n.txt"), "old");
  EXPECT_EQ(test::read_file(root / "n (2).txt"), "new");
  EXPECT_EQ(util::rename_no_replace(folder->fd(), "a.txt", folder->fd(), "n.txt").value(), EEXIST);
  EXPECT_EQ(test::read_file(root / "n.txt"), "old");
}

}  // namespace
