// The entry-page store of the composite chain index, and its entry codec.
//
// An entry is the key (EntryLen - 8 bytes) followed by the row's primary id
// (8 bytes, big-endian). Within one entry page the entries are sorted by key
// in unsigned byte order, equal keys in insertion order reversed (a new entry
// goes before the equal keys already there). The store works on the entry
// area of one page: the bytes from offset 32, exactly `count` entries long
// (count + 1 for Insert, which needs the room for the new entry).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "DB/core/index/ientry.h"

namespace orvn::composepage {

using index::Key;
using page::Bytes;
using page::Error;
using page::HandleDb;

// Distance from the start of a page's entry area (byte 32) back to the
// page's Count field (byte 24).
inline constexpr size_t countBackOffset = 8;

inline const Error ErrRowNotFound = Error::New("row not found");
inline const Error ErrNoDataPages = Error::New("compose index does not create data pages");
inline const Error ErrNoUpdate = Error::New("compose index does not support update");
inline const Error ErrComposeKeyLength = Error::New("compose index key length mismatch");
inline const Error ErrComposeArea = Error::New("compose entry area malformed");

// Key order of the composite index is util::cmp3: unsigned bytes over the
// common length, and on an equal common part the shorter key first. For keys
// made of whole 8-byte big-endian words this is the order of the words as
// numbers; keys of other widths are ordered by all of their bytes.

class ComposeEntryPage : public index::IDateEntry {
 public:
  // Always ErrNoDataPages: the index points at rows by primary id only.
  Error CreateDataPage(const HandleDb& h, Key key, std::span<const uint8_t> row, uint32_t* dataPage) override;
  // Removes the first entry whose key equals `key` and lowers the page's
  // Count, which lies countBackOffset bytes before the area (so the area must
  // be the entry area inside a page image). The last entry slot is zeroed.
  // ErrRowNotFound when no entry has the key.
  Error Delete(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, Key key) override;
  // Puts (key, pk) at its sorted place among the `count` entries, before the
  // equal keys. The area must hold count + 1 entries; `key` must be exactly
  // entryLen - 8 bytes. Count and UseSize are left to the caller.
  Error Insert(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, uint32_t count, Key key,
               uint64_t pk, std::span<const uint8_t> row) override;
  // The primary id bytes of the first entry whose key equals `key`.
  std::optional<Bytes> Search(const HandleDb& h, std::span<const uint8_t> indexEntries, uint16_t entryLen,
                              Key key) override;
  // Always ErrNoUpdate: an entry is moved by deleting and inserting it.
  Error Update(const HandleDb& h, std::span<uint8_t> indexEntries, uint16_t entryLen, Key key, uint64_t pk,
               std::span<const uint8_t> row) override;

  // Like Delete, but removes exactly the entry (key, pk).
  Error DeleteWithPK(std::span<uint8_t> indexEntries, uint16_t entryLen, Key key, uint64_t pk);
  // Position of the first entry whose key is >= key among n entries.
  static uint32_t LowerBound(const uint8_t* area, uint16_t entryLen, uint32_t n, Key key);
};

// The entry codec registered for the composite index (types 3 and 4). Only
// DataEntry is used by the engine: it returns the shared, stateless store.
class ComposeEntry : public index::IEntry {
 public:
  std::vector<uint64_t> Keys;
  uint64_t PKID = 0;

  // util::cmp3 on the two byte strings.
  int Compare(std::span<const uint8_t> a, std::span<const uint8_t> b) override;
  std::shared_ptr<index::IDateEntry> DataEntry() override;
  // The length of an entry made of Keys and PKID.
  uint16_t EntryLength() override;
};

}  // namespace orvn::composepage
