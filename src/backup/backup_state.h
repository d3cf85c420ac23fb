#pragma once
// The files of a backup source, or of what a destination last received: relative paths ('/' between
// components, UTF-8) in byte order, each with its size and modification time.
//
// A source can hold millions of files, and a run holds the scan and a destination's state side by side, so the
// table is packed: the names end to end in one buffer and one fixed row per file, about the names' bytes and
// 24 more per file. Both buffers grow by remapping their pages, never by a copy beside the old one.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "backup/jobs.h"

namespace tessary::backup {

namespace detail {

// An array of trivially copyable values in pages of its own, grown with mremap.
template <class T>
class PageArray {
 public:
  PageArray() = default;
  PageArray(const PageArray& other);
  PageArray(PageArray&& other) noexcept { swap(other); }
  PageArray& operator=(PageArray other) noexcept {
    swap(other);
    return *this;
  }
  ~PageArray();

  void swap(PageArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  // `count` values from `values` put before position `at` (at most size()).
  void insert(std::size_t at, const T* values, std::size_t count);
  void clear();

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;  // mapped
  void reserve(std::size_t count);
};

}  // namespace detail

class BackupState {
 public:
  using value_type = std::pair<std::string_view, FileMeta>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = BackupState::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    const_iterator(const BackupState* state, std::size_t at) : state_(state), at_(at) {}
    value_type operator*() const { return (*state_)[at_]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return {state_, at_++}; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator& operator+=(difference_type n) { return at_ += static_cast<std::size_t>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    std::size_t index() const { return at_; }

   private:
    const BackupState* state_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  BackupState() = default;
  // In any order; of equal paths the first is kept.
  BackupState(std::initializer_list<value_type> entries);

  // Adds a file unless its path is there already (then false, and nothing changes). A path that sorts after
  // every other, as a walk or a reading in order gives them, is added at the end without moving anything.
  bool emplace(std::string_view path, FileMeta meta);
  const FileMeta* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // Throws std::out_of_range when the path is not there.
  const FileMeta& at(std::string_view path) const;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.size() == 0; }
  void clear();
  std::string_view path(std::size_t i) const;
  const FileMeta& meta(std::size_t i) const { return rows_[i].meta; }
  value_type operator[](std::size_t i) const { return {path(i), meta(i)}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const BackupState& a, const BackupState& b);

 private:
  struct Row {
    std::uint64_t name_end;  // the name is names_[previous row's name_end, name_end)
    FileMeta meta;
  };
  detail::PageArray<char> names_;
  detail::PageArray<Row> rows_;

  std::size_t lower_bound(std::string_view path) const;
};

}  // namespace tessary::backup
