// The file-system API's XML records: mount points and the list stream of the sync area, and the
// tree listing result that the streamed gRPC listing fills as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/datetime/datetime.h"
#include "pkg/errors/errors.h"

namespace qorsa::qftp {

// A time read from RFC 3339 text without fractions, kept in local time.
struct XMLTime {
  datetime::Time Time;
  std::string ToJSON() const;  // the RFC 3339 text in double quotes
};
Result<XMLTime> ParseXMLTime(std::string_view text);

struct ListStreamFile {
  std::string Path;  // the folder holding the file
  std::string Name;
  std::string Checksum;
  int64_t Size = 0;
  XMLTime Modified, Created;
  std::string String() const;
};

struct ListStreamFolder {
  std::map<std::string, ListStreamFile> Files;
  std::set<std::string> Folders;
};

// The listed files in the order the listing delivered them. Each entry is the record its
// folder's table holds rather than a copy, so that a listing holds every file once; a record
// that a later one of the same name replaced in the table is kept here as it was delivered.
// Erasing a record from a table that this list refers to leaves its entry dangling.
class ListStreamFiles {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ListStreamFile;
    using difference_type = std::ptrdiff_t;
    using pointer = const ListStreamFile*;
    using reference = const ListStreamFile&;
    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.at_ - b.at_; }
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    friend class ListStreamFiles;
    explicit const_iterator(std::vector<const ListStreamFile*>::const_iterator at) : at_(at) {}
    std::vector<const ListStreamFile*>::const_iterator at_;
  };
  using iterator = const_iterator;
  using value_type = ListStreamFile;
  using size_type = std::size_t;

  ListStreamFiles() = default;
  ListStreamFiles(ListStreamFiles&&) noexcept = default;
  ListStreamFiles& operator=(ListStreamFiles&&) noexcept = default;
  // Copies refer to the tables they were taken from; ListStreamResult copies rebind them.
  ListStreamFiles(const ListStreamFiles&) = delete;
  ListStreamFiles& operator=(const ListStreamFiles&) = delete;

  // Stores f in folder's table under its name, replacing any record of that name, and lists it
  // last.
  void Add(ListStreamFolder& folder, ListStreamFile f);

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const ListStreamFile& operator[](std::size_t i) const { return *list_[i]; }
  // Fails with std::out_of_range past the end.
  const ListStreamFile& at(std::size_t i) const { return *list_.at(i); }
  const ListStreamFile& front() const { return *list_.front(); }
  const ListStreamFile& back() const { return *list_.back(); }
  const_iterator begin() const { return const_iterator(list_.begin()); }
  const_iterator end() const { return const_iterator(list_.end()); }

 private:
  friend struct ListStreamResult;
  // This list over the tables to, which hold what the tables from held.
  void CopyFrom(const ListStreamFiles& o, const std::map<std::string, ListStreamFolder>& from,
                const std::map<std::string, ListStreamFolder>& to);
  std::vector<const ListStreamFile*> list_;
  std::list<ListStreamFile> replaced_;
};

struct ListStreamStats {
  int64_t Folders = 0, Files = 0, Bytes = 0;
};

struct ListStreamResult {
  ListStreamResult() = default;
  ListStreamResult(ListStreamResult&&) noexcept = default;
  ListStreamResult& operator=(ListStreamResult&&) noexcept = default;
  ListStreamResult(const ListStreamResult& o);
  ListStreamResult& operator=(const ListStreamResult& o);

  std::map<std::string, ListStreamFolder> Folders;
  // In delivery order, over the records of Folders.
  ListStreamFiles Files;
  ListStreamStats Stats;
  std::string String() const;
};

// Reads a whole list stream; a document that is malformed, truncated or whose counts disagree
// with its stats fails.
Result<ListStreamResult> DecodeListStream(std::string_view xml);

struct MountFile {
  std::string Uuid;
  int64_t Number = 0;
  std::string Name, Abspath, Modified, Updated;
  int64_t Size = 0;
  std::string State, Md5, Mime, Path, Created, Mstyle;
};

struct MountFolder {
  std::vector<MountFile> Files;
  std::vector<MountFolder> Folders;
  std::string Path, Abspath, Name;
};

struct MountPoint {
  std::string Abspath, Device, Host, User, Time, Name, Path, Size, Modified;
  std::vector<MountFolder> Folders;
  std::vector<MountFile> Files;
};

Result<MountPoint> DecodeMountPoint(std::string_view xml);

}  // namespace qorsa::qftp
