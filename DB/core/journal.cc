#include "DB/core/journal.h"

namespace orvn::core {

TableSaved* Journal::Level::find(Table* t) {
  for (auto& [p, s] : tables) {
    if (p == t) return &s;
  }
  return nullptr;
}

void Journal::Begin() {
  storage_->BeginLevel();
  if (levels_.size() <= depth_) levels_.emplace_back();
  depth_++;
}

void Journal::TouchTable(Table* t, bool schema) {
  Level& l = innermost();
  if (TableSaved* s = l.find(t)) {
    // Touched before in this level by an operation that left the schema
    // alone: the schema is still as it was at that touch.
    if (schema && !s->schema) t->saveSchema(s);
    return;
  }
  l.tables.emplace_back(t, t->save(schema));
}

void Journal::TouchDirectory() {
  Level& l = innermost();
  if (!l.directory) l.directory = dir_->save();
}

void Journal::merge(Level& outer, Level& inner) {
  for (auto& [t, s] : inner.tables) {
    TableSaved* o = outer.find(t);
    if (!o) {
      outer.tables.emplace_back(t, std::move(s));
    } else if (!o->schema && s.schema) {
      // The outer level saw only rows change, and nothing changed the
      // schema between its touch and the inner one's.
      o->schema = std::move(s.schema);
    }
  }
  if (!outer.directory && inner.directory) outer.directory = std::move(inner.directory);
}

void Journal::undo(Level& l) {
  // The tables first: a table whose creation is undone is then marked
  // dropped by the directory, whatever its memory held.
  for (auto it = l.tables.rbegin(); it != l.tables.rend(); ++it) it->first->restore(std::move(it->second));
  if (l.directory) dir_->restore(*l.directory);
}

void Journal::End(bool undoIt) {
  if (depth_ == 0) return;
  Level& l = levels_[--depth_];
  storage_->EndLevel(undoIt);
  if (undoIt) {
    undo(l);
  } else {
    merge(innermost(), l);
  }
  l.tables.clear();
  l.directory.reset();
}

void Journal::Committed() {
  base_.tables.clear();
  base_.directory.reset();
}

void Journal::RollbackAll() {
  storage_->Rollback();
  undo(base_);
  Committed();
}

}  // namespace orvn::core
