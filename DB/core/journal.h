// core::Journal: how a database handle undoes what did not complete.
//
// Three kinds of scope can be undone, and they nest:
//  - the changes since the last commit (the base level), discarded by
//    DB::Rollback;
//  - an open transaction, discarded by its rollback;
//  - one write operation, discarded when it fails midway (operations that
//    run others, such as the typed layer's binding of a table, open a level
//    around them; each inner one has its own).
//
// A level has two halves. The storage keeps the pages and the working header
// (Storage::BeginLevel). This journal keeps the memory that operations
// change: for each table the operation touched, its state before the
// first touch in the level (TableSaved: the record, the next primary id and
// the indexes' entry pages; the fields, versions and index list too for
// operations that change them), and the directory's list of live tables.
// Undoing a level puts the pages back first and then that memory, so the
// memory again describes the pages; nothing is read or written to do it, so
// an undo cannot fail.
//
// Ending a level without undo hands what the enclosing level does not know
// yet to it: the enclosing level then holds the state from before its own
// first touch. The base level takes no pages (the file holds the committed
// images; Storage::Rollback drops the dirty ones) and forgets everything at
// every commit.
//
// Not thread-safe: used under the database's operation lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "DB/core/OpGate.h"
#include "DB/core/table_state.h"
#include "DB/core/TablePage.h"
#include "DB/core/storage.h"

namespace orvn::core {

class Journal final : public OpJournal {
 public:
  Journal(Storage* storage, TablePage* directory) : storage_(storage), dir_(directory) {}

  void Begin() override;
  void End(bool undo) override;
  void TouchTable(Table* t, bool schema) override;
  void TouchDirectory() override;

  // Levels open above the base level.
  size_t Depth() const { return depth_; }
  // A commit carried every change to the file: the base level starts empty.
  void Committed();
  // Discards every change since the last commit, in the storage and in
  // memory. REQUIRES: no level open above the base.
  void RollbackAll();

 private:
  struct Level {
    std::vector<std::pair<Table*, TableSaved>> tables;
    std::optional<TablePage::Saved> directory;
    TableSaved* find(Table* t);
  };
  Level& innermost() { return depth_ > 0 ? levels_[depth_ - 1] : base_; }
  void undo(Level& l);
  // Hands what `inner` saved to `outer`, where `outer` lacks it.
  static void merge(Level& outer, Level& inner);

  Storage* storage_;
  TablePage* dir_;
  Level base_;
  // levels_[0 .. depth_-1] are open; the rest are kept for their capacity.
  std::vector<Level> levels_;
  size_t depth_ = 0;
};

}  // namespace orvn::core
