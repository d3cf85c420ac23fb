/*
 * Keeps paths sorted in two parallel buffers: the names joined without separators, and rows
 * holding where each name ends. A lookup is a binary search that cuts each name out by its
 * neighbour's end offset. An insertion therefore has to open a gap in both buffers and move every
 * later offset, or the names after it would be cut in the wrong places.
 */
#include "backup/backup_state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace tessary::backup {

namespace detail {

namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// With pages of 4096 bytes, 4097 becomes 8192 and 4096 stays as it is.
std::size_t round_to_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

template <class T>
PageArray<T>::PageArray(const PageArray& other) {
  // Maps only what the contents need, not the other array's spare room; an empty source maps
  // nothing.
  insert(0, other.data_, other.size_);
}

template <class T>
PageArray<T>::~PageArray() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

template <class T>
void PageArray<T>::reserve(std::size_t count) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count > (SIZE_MAX / 2) / sizeof(T)) throw std::bad_alloc();
  const std::size_t need = count * sizeof(T);
  if (need <= bytes_) return;
  // Half again as much as now: pages that are never written cost no memory.
  const std::size_t bytes = round_to_pages(std::max(need, bytes_ + bytes_ / 2));
  // The pages may move, so pointers and views into the array do not outlive a growth. The members
  // change only after success, which leaves the old mapping usable when this throws.
  void* mapped = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<T*>(mapped);
  bytes_ = bytes;
}

template <class T>
void PageArray<T>::insert(std::size_t at, const T* values, std::size_t count) {
  if (count == 0) return;
  reserve(size_ + count);
  if (at < size_) std::memmove(data_ + at + count, data_ + at, (size_ - at) * sizeof(T));
  // `values` must lie outside this array: growing or shifting it would pull the source away.
  std::memcpy(data_ + at, values, count * sizeof(T));
  size_ += count;
}

template <class T>
void PageArray<T>::clear() {
  // The swapped-out buffer is unmapped when `empty` goes out of scope, so the memory is given back
  // at once.
  PageArray empty;
  swap(empty);
}

}  // namespace detail

BackupState::BackupState(std::initializer_list<value_type> entries) {
  for (const auto& [path, meta] : entries) emplace(path, meta);
}

std::string_view BackupState::path(std::size_t i) const {
  const std::uint64_t begin = i == 0 ? 0 : rows_[i - 1].name_end;
  return {names_.data() + begin, static_cast<std::size_t>(rows_[i].name_end - begin)};
}

std::size_t BackupState::lower_bound(std::string_view path) const {
  std::size_t low = 0, high = size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (this->path(mid) < path)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

bool BackupState::emplace(std::string_view path, FileMeta meta) {
  const std::size_t n = size();
  // A path equal to the last one is not below it, so it takes the search and is caught as a
  // duplicate.
  const std::size_t at = n == 0 || this->path(n - 1) < path ? n : lower_bound(path);
  if (at < n && this->path(at) == path) return false;
  const std::uint64_t begin = at == 0 ? 0 : rows_[at - 1].name_end;
  names_.insert(static_cast<std::size_t>(begin), path.data(), path.size());
  const Row row{begin + path.size(), meta};
  rows_.insert(at, &row, 1);
  // Putting "b" between "a" and "c" turns the ends 1, 2 into 1, 2, 3.
  for (std::size_t i = at + 1; i <= n; ++i) rows_[i].name_end += path.size();
  return true;
}

const FileMeta* BackupState::find(std::string_view path) const {
  const std::size_t at = lower_bound(path);
  return at < size() && this->path(at) == path ? &rows_[at].meta : nullptr;
}

const FileMeta& BackupState::at(std::string_view path) const {
  const FileMeta* meta = find(path);
  if (meta == nullptr) throw std::out_of_range("no such file in the backup state");
  return *meta;
}

void BackupState::clear() {
  names_.clear();
  rows_.clear();
}

bool operator==(const BackupState& a, const BackupState& b) {
  if (a.size() != b.size() || a.names_.size() != b.names_.size()) return false;
  if (a.names_.size() > 0 && std::memcmp(a.names_.data(), b.names_.data(), a.names_.size()) != 0) return false;
  // Equal name bytes can still be split differently: "a", "bc" and "ab", "c" differ only in their
  // ends.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.rows_[i].name_end != b.rows_[i].name_end || a.rows_[i].meta != b.rows_[i].meta) return false;
  return true;
}

// The member templates are defined only in this file, so other files link against these two
// instantiations.
template class detail::PageArray<char>;
template class detail::PageArray<BackupState::Row>;

}  // namespace tessary::backup
