// Tests' access to an engine table's private state and helpers, under the
// names the table uses: Internals(t).indexMeta, Internals(t).Field, ...
// Only tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "DB/core/table_state.h"

namespace orvn::core {

// Gives tests writable access to a table's private state by binding references to its members, so
// a test reads or changes the live table and not a copy. The constructor casts constness away,
// which means a helper built from a const table can still modify it. The methods forward to the
// table's own private helpers and add no logic.
struct TableTesting {
  // Constness is not kept: tests look at and arrange a table's state.
  explicit TableTesting(const Table& t)
      : table(const_cast<Table&>(t)),
        info(table.info),
        Field(table.Field),
        handle(table.handle),
        indexMeta(table.indexMeta),
        tablePageID(table.tablePageID),
        tableStartOffset(table.tableStartOffset),
        curOffset(table.curOffset),
        activeVersion(table.activeVersion),
        versions(table.versions),
        onWrite(table.onWrite),
        gate(table.gate),
        overflowPages(table.overflowPages),
        dropped(table.dropped) {}

  // Must stay the first member: members initialise in declaration order, and the references below
  // are bound through this one.
  Table& table;
  TableInfo& info;
  std::vector<types::FieldInfo>& Field;
  // A reference to the pointer itself, so a test can point the table at another page service.
  const page::HandleDb*& handle;
  IndexMetaPage& indexMeta;
  uint32_t& tablePageID;
  uint32_t& tableStartOffset;
  FieldOffset& curOffset;
  uint8_t& activeVersion;
  std::vector<SchemaVersion>& versions;
  std::function<void()>& onWrite;
  std::shared_ptr<OpGate>& gate;
  std::vector<uint32_t>& overflowPages;
  bool& dropped;

  static SchemaData readSchema(const page::HandleDb& handle, uint32_t pid, uint32_t start, uint32_t allocSize) {
    return Table::readSchema(handle, pid, start, allocSize);
  }
  static void parseSchema(std::span<const uint8_t> b, SchemaData* out) { Table::parseSchema(b, out); }
  Bytes serializeSchema() const { return table.serializeSchema(); }
  Error writeSchema() { return table.writeSchema(); }
  Error saveTableInfo() { return table.saveTableInfo(); }
  const SchemaVersion* getVersion(uint8_t number) const { return table.getVersion(number); }
  TableSaved save(bool schema) const { return table.save(schema); }
  void restore(TableSaved&& s) { table.restore(std::move(s)); }
};

// The helper is returned by value but holds references, so an assignment through the temporary
// reaches the table. It must not outlive the table, and `t` must not be null.
inline TableTesting Internals(const Table* t) { return TableTesting(*t); }
inline TableTesting Internals(const Table& t) { return TableTesting(t); }

}  // namespace orvn::core
