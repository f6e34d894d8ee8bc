// Records shared by every module that holds pages.
//
// File geometry: a 4096-byte header (see core/HeadPage.h) followed by pages of
// 16384 bytes. Pages are numbered from 1; page N lies at file offset
// 4096 + (N - 1) * 16384. Page number 0 stands for the header wherever a page
// number is expected.
//
// PageHdr, the common header at byte 0 of every typed page (20 bytes,
// little-endian):
//   0  1  Type      page type code (PageType)
//   1  3  reserved  zero
//   4  4  PageID    the page's own number
//   8  4  PrePage   previous page of the same chain, 0 for none
//  12  4  NextPage  next page of the same chain, 0 for none
//  16  4  UseSize   bytes in use from the start of the page, header included
//
// IndexHead, the header of index node pages (32 bytes, little-endian):
//   0 20  Hdr       PageHdr with Type 5
//  20  1  IndexType index type code
//  21  1  reserved
//  22  2  EntryLen  length of one entry
//  24  4  Count     number of entries
//  28  1  IsLeaf    1 for a leaf
//  29  3  reserved
// Entries start at byte 32.
//
// A free page carries no type: its bytes 0..3 hold the number of the next free
// page, big-endian, and the rest is zero.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvn/errors.h"
#include "orvn/error.h"
#include "DB/core/util/util.h"
#include "orvn/types.h"

namespace orvn::page {

using util::Bytes;
using util::Error;

inline constexpr uint32_t kPageSize = 16384;
inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint32_t kPageHdrSize = 20;
inline constexpr uint32_t kIndexHeadSize = 32;

enum PageType : uint8_t {
  kPageTypeTableDirectory = 1,
  kPageTypeData = 2,
  kPageTypeTableHeap = 3,
  kPageTypeIndexCatalogue = 4,
  kPageTypeIndexNode = 5,
  kPageTypeHeap = 6,
  kPageTypeWal = 7,
};

// The index type codes (kIndexTime ... kIndexSecondaryBTree) and IndexType
// are in orvn/types.h: applications name them when they create an index.

// File offset of page `pid` (pid >= 1) for pages of `page_len` bytes.
inline uint64_t PageOffset(uint32_t pid, uint64_t page_len = kPageSize) {
  return kHeaderSize + (static_cast<uint64_t>(pid) - 1) * page_len;
}

struct PageHdr {
  uint8_t Type = 0;
  uint32_t PageID = 0;
  uint32_t PrePage = 0;
  uint32_t NextPage = 0;
  uint32_t UseSize = 0;

  // REQUIRES: p points at >= 20 bytes.
  static PageHdr Decode(const uint8_t* p) {
    PageHdr h;
    h.Type = p[0];
    h.PageID = util::LoadLE32(p + 4);
    h.PrePage = util::LoadLE32(p + 8);
    h.NextPage = util::LoadLE32(p + 12);
    h.UseSize = util::LoadLE32(p + 16);
    return h;
  }
  // REQUIRES: p points at >= 20 bytes. Writes the reserved bytes as zero.
  void Encode(uint8_t* p) const {
    p[0] = Type;
    p[1] = p[2] = p[3] = 0;
    util::StoreLE32(p + 4, PageID);
    util::StoreLE32(p + 8, PrePage);
    util::StoreLE32(p + 12, NextPage);
    util::StoreLE32(p + 16, UseSize);
  }
};

struct IndexHead {
  PageHdr Hdr;
  uint8_t IndexType = 0;
  uint16_t EntryLen = 0;
  uint32_t Count = 0;
  uint8_t IsLeaf = 0;

  // REQUIRES: p points at >= 32 bytes.
  static IndexHead Decode(const uint8_t* p) {
    IndexHead h;
    h.Hdr = PageHdr::Decode(p);
    h.IndexType = p[20];
    h.EntryLen = util::LoadLE16(p + 22);
    h.Count = util::LoadLE32(p + 24);
    h.IsLeaf = p[28];
    return h;
  }
  void Encode(uint8_t* p) const {
    Hdr.Encode(p);
    p[20] = IndexType;
    p[21] = 0;
    util::StoreLE16(p + 22, EntryLen);
    util::StoreLE32(p + 24, Count);
    p[28] = IsLeaf;
    p[29] = p[30] = p[31] = 0;
  }
};

// Field offsets inside the headers, for code that edits images in place.
namespace off {
inline constexpr uint32_t kType = 0;
inline constexpr uint32_t kPageID = 4;
inline constexpr uint32_t kPrePage = 8;
inline constexpr uint32_t kNextPage = 12;
inline constexpr uint32_t kUseSize = 16;
inline constexpr uint32_t kIndexType = 20;
inline constexpr uint32_t kEntryLen = 22;
inline constexpr uint32_t kCount = 24;
inline constexpr uint32_t kIsLeaf = 28;
}  // namespace off

// An immutable page image shared without copying (for example between the
// buffer pool and a reader that only looks at it). Never modify through it.
using PageRef = std::shared_ptr<const Bytes>;

// The function EditPage runs on a page image (see HandleDb::EditPage).
using PageEditFn = std::function<Error(std::span<uint8_t>)>;

// The page service: the door through which every page-holding module (the
// table directory, the index catalogue, the trees, the data pages) reaches
// the pages of the file. The storage (core/storage.h) implements it over the
// buffer pool; tests implement it over a map. Modules hold a reference or a
// pointer to the one service and never own it.
//
// NewPage allocates a page and returns its number (0 when no page can be
// allocated, for example after the database was closed). FreePage returns a
// page to the free list. SavePage stores a page image (it goes to the buffer
// pool as a dirty page and reaches the disk at the next commit). ReadPage fills
// the caller's buffer with the page's current image. ReadCopy reads into a
// buffer of its own, sized here.
//
// Fast paths avoid copying 16 KiB images: SavePageOwned hands a buffer over to
// the page store (the caller gives it up), ReadPageRef returns a shared
// immutable image, EditPage changes a page in place. A service that has no
// cheaper way keeps the defaults, which do the same with copies.
//
// Methods are const: the service is a door to the file, handed around as
// `const HandleDb&`; what changes is the file behind it.
//
// Threads: the database serves it only to threads holding its operation
// lock (core/OpGate.h), taken once by the public operation that leads here:
// shared by any number of readers at once for the reads, exclusively for
// everything else. What damage a reader notes is its own thread's.
class HandleDb {
 public:
  virtual ~HandleDb() = default;
  HandleDb(const HandleDb&) = delete;
  HandleDb& operator=(const HandleDb&) = delete;

  virtual uint32_t NewPage() const = 0;
  virtual void FreePage(uint32_t pid) const = 0;
  virtual Error SavePage(uint32_t pid, std::span<const uint8_t> data) const = 0;
  virtual Error ReadPage(uint32_t pid, std::span<uint8_t> buf) const = 0;

  // Stores `img`, taking the buffer over.
  virtual Error SavePageOwned(uint32_t pid, Bytes&& img) const { return SavePage(pid, img); }

  // Reads page `pid` as a shared image.
  virtual Error ReadPageRef(uint32_t pid, PageRef* out) const {
    auto img = std::make_shared<Bytes>(kPageSize);
    if (Error e = ReadPage(pid, *img)) return e;
    *out = std::move(img);
    return Error();
  }

  // Reads page `pid` as a shared image that may be shorter than a page: the
  // page's leading bytes, every byte past them zero. A page holding little
  // is kept that way in memory, and handed out so without a padded copy.
  // For readers that bound every access by the image's size.
  virtual Error ReadPagePrefix(uint32_t pid, PageRef* out) const { return ReadPageRef(pid, out); }

  // Runs `edit` on the current image of page `pid` and stores the result, as
  // ReadCopy + edit + SavePageOwned would. A store may let `edit` change its
  // own image when nobody else holds that image, so a small change to a page
  // costs no 16 KiB copy; images already handed to readers (or to a commit)
  // never change. `edit` gets a writable kPageSize-byte image and returns an
  // error to leave the page as it was; since it may be handed the store's own
  // image, it must decide to fail before it changes a byte.
  virtual Error EditPage(uint32_t pid, const PageEditFn& edit) const {
    Bytes img;
    if (Error e = ReadCopy(pid, &img)) return e;
    if (Error e = edit(img)) return e;
    return SavePageOwned(pid, std::move(img));
  }

  // Reads page `pid` into a private, writable image of kPageSize bytes.
  Error ReadCopy(uint32_t pid, Bytes* out) const {
    out->assign(kPageSize, 0);
    return ReadPage(pid, *out);
  }

  // Damage met by a reader that has no error to hand back (a walk that can
  // only stop, a look-up that can only answer "none"). Left unnoted, such a
  // page would read as fewer rows; noted, the public operation that led here
  // answers ErrCorrupt instead (see DamageScope). The first note of an
  // operation is kept. `cause`, when given, is the read's own error.
  void NoteCorrupt(uint32_t pid, const char* what, const Error& cause = Error()) const;
  // The damage the calling thread noted since its outermost DamageScope
  // began; success if none.
  const Error& NotedCorruption() const { return noted(this).error; }

 protected:
  HandleDb() = default;

 private:
  friend class DamageScope;
  // What one thread noted on one service. Readers on several threads each
  // have their own: one reader's damage is not another's answer, and an
  // outermost scope beginning on one thread must not wipe another's note.
  struct Noted {
    const HandleDb* handle;
    Error error;
    int scopes;
  };
  static std::vector<Noted>& notedList() {
    static thread_local std::vector<Noted> v;
    return v;
  }
  // The calling thread's record for `h`, made when missing.
  static Noted& noted(const HandleDb* h) {
    std::vector<Noted>& v = notedList();
    for (Noted& n : v) {
      if (n.handle == h) return n;
    }
    return v.emplace_back(Noted{h, Error(), 0});
  }
  // Drops the record once no scope of this thread holds it any more: a
  // service made later at the same address must not find it.
  static void forget(const HandleDb* h) {
    std::vector<Noted>& v = notedList();
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i].handle == h) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
};

// "corrupt": a page read from the file is not what its place in the file
// says it must be. Operations wrap it with the page they met ("page 7: ...:
// corrupt"); IsCorrupt finds it through any wrapping.
inline const Error& ErrCorrupt = orvn::ErrCorrupt;
inline bool IsCorrupt(const Error& e) { return e.Is(ErrCorrupt); }

inline void HandleDb::NoteCorrupt(uint32_t pid, const char* what, const Error& cause) const {
  Noted& n = noted(this);
  if (n.error) return;
  std::string ctx = util::Sprintf("page %u: %s", pid, what);
  if (cause) ctx += " (" + cause.message() + ")";
  n.error = Error::Wrap(std::move(ctx), ErrCorrupt);
}

// Held by a public operation for its whole run: damage its readers note on
// the way is its answer, whatever they made of it (an operation that found
// "nothing" on a damaged page must not say so). Scopes nest; the outermost
// one starts with a clean slate.
class DamageScope {
 public:
  explicit DamageScope(const HandleDb* h) : h_(h) {
    if (!h_) return;
    HandleDb::Noted& n = HandleDb::noted(h_);
    if (n.scopes++ == 0) n.error = Error();
  }
  ~DamageScope() {
    if (h_ && --HandleDb::noted(h_).scopes == 0) HandleDb::forget(h_);
  }
  DamageScope(const DamageScope&) = delete;
  DamageScope& operator=(const DamageScope&) = delete;

  // The damage noted so far if any, else `result`.
  Error Finish(Error result) const {
    if (h_) {
      if (const Error& e = HandleDb::noted(h_).error) return e;
    }
    return result;
  }

 private:
  const HandleDb* h_;
};

// "key not found": returned by the B+trees (and handlers) when a key is absent.
inline const Error ErrNotFound = Error::New("key not found");

// Fill factor of the B+trees, in percent. The trees clamp it to 50..100 and
// split a node when it would grow past factor * 16384 / 100 bytes.
inline constexpr int BTreeFillFactor = 100;

inline uint32_t BTreeSplitThreshold() {
  int ff = BTreeFillFactor < 50 ? 50 : (BTreeFillFactor > 100 ? 100 : BTreeFillFactor);
  return static_cast<uint32_t>(ff) * kPageSize / 100;
}

}  // namespace orvn::page
