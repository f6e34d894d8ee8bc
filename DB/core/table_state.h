// The engine table's internal types: the schema bookkeeping, the state a
// Table keeps out of its public header, and the undo record of a write
// operation. Engine code includes this header instead of orvn/engine_table.h
// when it works with a table's private state (as a friend of Table).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "DB/core/IndexMetaPage.h"
#include "DB/core/OpGate.h"
#include "DB/core/TablePage.h"
#include "DB/core/page/page.h"
#include "orvn/engine_table.h"
#include "orvn/types.h"

namespace orvn::core {

static_assert(Table::kMaxRoomEnd == page::kPageSize - 6, "a chunk's room must leave the 6-byte slot in the page");

struct SchemaVersion {
  uint8_t Version = 0;
  Bytes FieldIndices;
};

struct FieldOffset {
  uint32_t PageID = 0;
  uint16_t StartOffset = 0;
  uint16_t EndOffset = 0;
};

// What readSchema found.
struct SchemaData {
  uint8_t activeVersion = 0;
  std::vector<types::FieldInfo> fields;
  std::vector<SchemaVersion> versions;
  // Page and offset of the last continuation slot read.
  FieldOffset last;
  // The overflow pages the chunks after the first were read from, in order.
  std::vector<uint32_t> overflowPages;
};

// The members of a Table whose types the public header does not show; the
// Table names each of them through a reference member of the same name.
struct TableState {
  TableInfo info;
  IndexMetaPage indexMeta;
  FieldOffset curOffset;
  std::vector<SchemaVersion> versions;
};

// The memory a write operation may change (Table::save). Row operations
// change the record (row count), the next primary id and the indexes' entry
// pages; the schema part (fields, versions, index list, catalogue pages) is
// taken for the operations that change it.
struct TableSaved {
  TableInfo info;
  std::optional<uint64_t> maxPrimaryID;
  std::vector<uint32_t> entryPages;  // of indexMeta.metas, in order
  struct Schema {
    std::vector<types::FieldInfo> fields;
    // No member initializers here: clang cannot default-construct a
    // nested struct that has them inside the enclosing class (the
    // optional below); emplace() value-initializes instead.
    std::vector<SchemaVersion> versions;
    uint8_t activeVersion;
    FieldOffset curOffset;
    std::vector<uint32_t> overflowPages;
    std::deque<IndexMeta> metas;
    page::PageHdr catalogueHdr;
    uint32_t catalogueLastPage;
  };
  std::optional<Schema> schema;
};

// The engine's access to a table's internals from outside the classes Table
// names as friends: the typed layer looks for an existing index before it
// makes one; the integrity check reads schemas straight from the pages.
struct TableInternal {
  static SchemaData readSchema(const page::HandleDb& handle, uint32_t pid, uint32_t start, uint32_t allocSize) {
    return Table::readSchema(handle, pid, start, allocSize);
  }
  static IndexMetaPage& indexMeta(Table& t) { return t.indexMeta; }
  static const IndexMetaPage& indexMeta(const Table& t) { return t.indexMeta; }
};

}  // namespace orvn::core
