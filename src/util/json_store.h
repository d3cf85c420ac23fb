#pragma once
// The one way state files are read and written: a lock per file held from read to write, atomic replacement
// (temporary file in the same folder, fsync, rename), files 0600 and folders 0700, and a corrupt file set aside
// as "<name>.corrupt-<unix time>" before anything replaces it. A file that merely could not be read (no
// descriptors left, an I/O error) is never corrupt: that is an error of the call, and nothing is written.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/result.h"

namespace tessary::util {

// ok: read whole (and, for JSON, parsed). missing: no such file. corrupt: read whole, but not the expected text.
// unreadable: the bytes could not be read (permissions, descriptors, I/O); says nothing about the file itself.
enum class FileState { ok, missing, corrupt, unreadable };

struct JsonRead {
  FileState state = FileState::missing;
  nlohmann::json value;  // null unless state is ok
  std::string error;     // the system's words when unreadable
};

// Strict JSON text: one value, white space around it, no byte-order mark, valid UTF-8.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// Reads and parses a file: corrupt when its bytes are not strict JSON. Takes no lock.
JsonRead read_json_file(const std::filesystem::path& path);

// A typed record's strict text: as parse_json_strict, and also no object with a key given twice (the parser alone
// keeps the last one silently) and no nesting deeper than `max_depth` arrays and objects.
std::optional<nlohmann::json> parse_json_record(std::string_view text, int max_depth = 128);

struct TextRead {
  FileState state = FileState::missing;
  std::string text;   // the whole file when ok
  std::string error;  // the system's words when unreadable
};

// Reads a whole file. `unreadable` here means the bytes could not be read (permissions, I/O), never that they
// do not parse. Takes no lock.
TextRead read_text_file(const std::filesystem::path& path);

// What one stat tells about a file's identity and last change; see util/file_cache.h.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};

struct StampRead {
  FileState state = FileState::missing;  // ok, missing or unreadable
  FileStamp stamp;
  std::string error;  // the system's words when unreadable
};

// One stat of the file (following links).
StampRead stamp_of(const std::filesystem::path& path);

// Reads a whole file and the stamp of what was read (fstat of the same descriptor).
struct StampedText {
  TextRead read;
  FileStamp stamp;
};
StampedText read_stamped_text(const std::filesystem::path& path);

// Serialises a stored document: keys sorted, two-space indent, no trailing newline.
std::string dump_document(const nlohmann::json& doc);

// Writes `text` atomically with mode 0600, creating missing parent folders with mode 0700. Takes no lock.
// The error text is the cause only; callers put their step name before it.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);
// The same with the text given in pieces: `next` gives each in turn, and an empty one at the end.
Result<void> write_file_atomic(const std::filesystem::path& path, const std::function<std::string_view()>& next);

// Moves a corrupt file out of the way so that a following write does not destroy it.
void set_aside(const std::filesystem::path& path);

// Creates a folder and its missing parents with mode 0700; errors are ignored.
void ensure_private_dir(const std::filesystem::path& dir);

// The process-wide lock of one file (by its absolute path).
std::mutex& file_lock(const std::filesystem::path& path);

}  // namespace tessary::util
