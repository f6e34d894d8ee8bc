// The errors an application tells apart.
//
// Every operation reports failure through an orvn::util::Error (null means
// success). The errors below are fixed values, shared and compared by
// identity; the engine may hand one back wrapped in context ("orvn: insert
// staff: duplicate primary key"), so ask with Is, which looks through the
// wrapping, or with the helpers at the end:
//
//   auto [emp, err] = employees.Find(42);
//   if (orvn::IsNotFound(err)) { ... no such record ... }
//   else if (err) return err;
//
// Errors not listed here (a full disk, a refused definition, a misuse) carry
// a message meant for people; their values may change between versions.
#pragma once

#include "orvn/error.h"

namespace orvn {

using util::Error;

// No row has the key given to Find, Update or Delete (typed layer and engine
// tables alike). Field operations naming a column the table lacks give the
// same value.
inline const Error ErrNotFound = Error::New("字段未找到");
// Insert of a row whose primary key another row already has.
inline const Error ErrDuplicateKey = Error::New("duplicate primary key");
// A row whose stored form does not fit on one data page.
inline const Error ErrRowTooLarge = Error::New("row too large, need heap overflow");
// Update of a row with a new value of its primary key (delete and insert
// instead).
inline const Error ErrKeyChanged = Error::New("update would change the primary key");
// A write on a database opened read-only.
inline const Error ErrReadOnly = Error::New("database is open read-only");
// Any call on a database handle after Close, or on a table or query of it.
inline const Error ErrDatabaseClosed = Error::New("database is closed");
// The file is held by another handle: a read-write open while anyone holds
// it, or any open while a writer holds it (also in another process).
inline const Error ErrLocked = Error::New("database is locked");
// The file is not a database of this engine (nothing in it was changed).
inline const Error ErrNotDatabase = Error::New("not an orvn database file");

// Dropping a column that an index is built on (the primary key column among
// them): the index reads its key from that column in every row, so the
// column stays. The error names the column and the index.
inline const Error ErrFieldIndexed = Error::New("column is used by an index");

// The file is damaged where the operation had to read: the error names the
// page ("page 12: node entry count past its page: corrupt"). Nothing was
// changed; `orvn check FILE` lists every problem.
inline const Error ErrCorrupt = Error::New("corrupt");

// A sync of the file failed. What it covered may never reach the disk even
// though a later sync reports success, so the handle refuses to commit until
// Rollback (which discards every change since the last commit) or a reopen.
// The failed commit itself is not durable.
inline const Error ErrSyncFailed = Error::New("a sync of the database file failed: roll back or reopen");
// The commit is durable (it passed its commit point), but writing it in place
// failed afterwards. The handle refuses further writes and commits; reopen
// the database, which completes the commit from its log.
inline const Error ErrCommittedButFailed =
    Error::New("committed, but the database handle failed afterwards: reopen it");

inline bool IsNotFound(const Error& err) { return err.Is(ErrNotFound); }
inline bool IsCorrupt(const Error& err) { return err.Is(ErrCorrupt); }
inline bool IsDuplicateKey(const Error& err) { return err.Is(ErrDuplicateKey); }
inline bool IsLocked(const Error& err) { return err.Is(ErrLocked); }
inline bool IsSyncFailed(const Error& err) { return err.Is(ErrSyncFailed); }
inline bool IsCommittedButFailed(const Error& err) { return err.Is(ErrCommittedButFailed); }
inline bool IsFieldIndexed(const Error& err) { return err.Is(ErrFieldIndexed); }

}  // namespace orvn
