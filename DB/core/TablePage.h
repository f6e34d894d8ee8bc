// The table directory: a chain of directory pages (type 1), each holding
// table records one after the other from offset 20. A record is an 80-byte
// TableInfo followed by the table's schema area of FieldAllocateSize bytes
// (see orvn/engine_table.h for the schema bytes). Records are never moved and the room of
// a dropped table is not reused; the page's UseSize marks the end of the last
// record's schema area.
//
// TableInfo, 80 bytes, little-endian:
//   0 24 Name              zero-padded; a 24-byte name has no terminator
//  24  1 Flag              bit 7: table dropped
//  25  1 FieldCount        fields in the field list, dropped ones included
//  26  1 ActiveFieldCount  fields not dropped
//  27  5 reserved
//  32  8 TotalRows
//  40  4 FirstHeap         the table's heap page (type 3)
//  44  4 LastHeap
//  48  4 FirstData         the table's first data page (type 2)
//  52  4 LastData
//  56  2 RowSize           sum of the field sizes at creation
//  58  2 FieldAllocateSize bytes of the schema area after the record
//  60  1 IndexCount        0
//  61  3 reserved
//  64  4 FirstIndexID      first index catalogue page
//  68  4 LastIndexID
//  72  4 FirstOverflow     first schema overflow page (type 6), 0 if none
//  76  4 LastOverflow      last schema overflow page, 0 if none
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DB/core/names.h"
#include "DB/core/page/page.h"
#include "orvn/engine_table.h"
#include "orvn/types.h"

namespace orvn::core {

using page::Bytes;
using page::Error;

// The directory's errors (ErrTableNotFound, ErrTableExists, ...) are in
// orvn/engine_table.h: applications tell them apart.

struct TableInfo {
  static constexpr uint32_t kSize = 80;
  static constexpr uint32_t kNameSize = 24;

  std::array<uint8_t, kNameSize> Name{};
  uint8_t Flag = 0;
  uint8_t FieldCount = 0;
  uint8_t ActiveFieldCount = 0;
  uint64_t TotalRows = 0;
  uint32_t FirstHeap = 0;
  uint32_t LastHeap = 0;
  uint32_t FirstData = 0;
  uint32_t LastData = 0;
  uint16_t RowSize = 0;
  uint16_t FieldAllocateSize = 0;
  uint8_t IndexCount = 0;
  uint32_t FirstIndexID = 0;
  uint32_t LastIndexID = 0;
  uint32_t FirstOverflow = 0;
  uint32_t LastOverflow = 0;

  // REQUIRES: p points at >= 80 bytes.
  static TableInfo Decode(const uint8_t* p);
  // REQUIRES: p points at >= 80 bytes. Reserved bytes are written as zero.
  void Encode(uint8_t* p) const;

  // The stored name: the bytes up to the first zero, or all 24.
  std::string StoredName() const { return util::BytesToString(Name.data(), Name.size()); }
  bool Dropped() const { return util::IsHighBitSet(Flag); }
};

class Table;

class TablePage {
 public:
  // Largest number of fields a table can be created with.
  static constexpr size_t kMaxFields = 254;

  // The directory keeps a pointer to the page service: REQUIRES `h`
  // outlives it (the default constructor leaves the pointer to be set).
  TablePage();
  explicit TablePage(const page::HandleDb& h);
  ~TablePage();
  TablePage(const TablePage&) = delete;
  TablePage& operator=(const TablePage&) = delete;

  // Loads every live table of the chain starting at `pid` (0: no directory
  // yet). Loading trusts nothing: a page that cannot be read, is not a
  // directory page or has a UseSize out of range, a record whose schema area
  // runs past the page, and a chain that loops end the loading; the tables
  // read before stay loaded. All but the loop, and a table whose index
  // catalogue is damaged, leave `loadDamage` naming the page (wrapping
  // ErrCorrupt): tables or rows would be missing.
  void Init(uint32_t pid);

  // Refuses, as corrupt, a loaded directory whose page numbers do not all lie
  // below `end` (the high-water mark): the directory's pages, and for each
  // live table the pages its record names (heap, data, catalogue, schema
  // overflow), its catalogue pages and the entry page of each of its
  // indexes. A loading that stopped at a link past the mark shows here as
  // well. Nothing is read.
  Error CheckPageNumbers(uint32_t end) const;
  // The same for every page the directory and its live tables reach (tree
  // nodes, entry and data pages included, as collectTablePages lists them):
  // a walk that reads them all, for when the file holds pages past the mark
  // that may be in use (Storage::FirstForeignPagePastMark).
  Error CheckPagesInUseBelow(uint32_t end);

  // Writes an empty directory page `pid` and hands its image back.
  Error InitHeader(uint32_t pid, Bytes* image = nullptr);

  // Creates a table with its first data, heap and catalogue pages. On success
  // `*out` points at the new table, owned by this directory. A refusal, or a
  // last directory page that cannot be read, leaves the directory unchanged.
  // Refused: a name that is empty, holds a zero byte or is longer than 24
  // bytes; a name in use; no field or more than 254; a field name that is
  // empty, holds a zero byte, is longer than 255 bytes or repeats another;
  // a field type the registry does not hold; a field list too large for a
  // directory page.
  Error Create(std::string_view name, const std::vector<types::FieldInfo>& fields, Table** out = nullptr);

  // Marks the first live record of that name dropped and gives every page of
  // the table back to the free list: its data, heap and schema overflow
  // pages, the pages of each of its indexes and its catalogue pages. The
  // directory record stays, marked. Pages are freed only after the mark is
  // written, and only pages whose header shows they belong where the table
  // names them. The Table object moves to `droppedTables`, marked dropped.
  Error Drop(std::string_view name);

  // Appends every page that table `t` reaches (possibly more than once).
  void collectTablePages(Table& t, std::vector<uint32_t>* out);

  // The live table whose stored name equals `name`; nullptr when none.
  Table* Find(std::string_view name) const;

  uint32_t LastPageID() const { return lastPageID; }

  // ---- undo (see core/journal.h) ----
  // The directory's memory: its first and last page and which objects are
  // live, in order.
  struct Saved {
    page::PageHdr hdr;
    uint32_t lastPageID = 0;
    std::vector<Table*> live;
  };
  Saved save() const;
  // Makes the saved objects the live ones again, in their order (a dropped
  // one comes back: its `dropped` mark is cleared); every other object is
  // marked dropped and kept in `droppedTables`.
  void restore(const Saved& s);

  page::PageHdr hdr{};
  // Live tables in directory order, then in order of creation. unique_ptr
  // keeps each Table at one address for as long as it is listed.
  std::list<std::unique_ptr<Table>> tables;
  // Objects of dropped tables (and of tables whose creation was undone),
  // kept so that pointers to them stay valid and answer ErrTableDropped
  // until the directory is destroyed; an undone drop brings one back.
  std::vector<std::unique_ptr<Table>> droppedTables;
  // The page service, handed on to every table loaded or created.
  const page::HandleDb* handle = nullptr;
  uint32_t hdrSize = page::kPageHdrSize;
  uint32_t tableInfoSize = TableInfo::kSize;
  uint32_t lastPageID = 0;
  // The first damage the last Init met; success when none.
  Error loadDamage;
};

}  // namespace orvn::core
