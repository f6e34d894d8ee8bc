// Opens (or creates) a database file, stores a record through the typed
// layer, reads it back by its key and prints it.
// Usage: consumer [file]   (default consumer.db)
#include <orvn.h>

#include <cstdio>
#include <string>

namespace app {

struct Note : orvn::DB::BaseModel {
  std::string Text;
};
ORVN_MODEL(Note, ORVN_EMBED(orvn::DB::BaseModel), ORVN_FIELD(Text, "32byte"))

}  // namespace app

using orvn::util::Error;

static int fail(const char* what, const Error& err) {
  std::printf("%s: %s\n", what, err.ToString().c_str());
  return 1;
}

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "consumer.db";
  auto [db, err] = orvn::DB::DB::Open(path);
  if (err) return fail("open", err);
  auto [notes, uerr] = orvn::DB::UseTable<app::Note>(*db, "notes");
  if (uerr) return fail("use table", uerr);

  app::Note note;
  note.Text = "hello from a consumer";
  if (Error e = notes.Insert(&note)) return fail("insert", e);
  auto [found, ferr] = notes.Find(note.ID);
  if (ferr) return fail("find", ferr);
  std::printf("note %llu: %s\n", static_cast<unsigned long long>(found.ID), found.Text.c_str());

  // The errors an application tells apart have names (orvn/errors.h).
  auto [none, nerr] = notes.Find(found.ID + 1000);
  if (!orvn::IsNotFound(nerr)) return fail("finding a key no note has", nerr);
  std::printf("finding a key no note has: %s\n", nerr.ToString().c_str());
  (void)none;

  // Fixed errors are shared values compared by identity, also across the
  // boundary of a shared liborvn.
  const Error again = db->CoreDB()->CreateTable("notes", {{orvn::types::kInt64, "_id"}});
  if (again != orvn::core::ErrTableExists) return fail("creating the table again", again);
  std::printf("creating it again: %s\n", again.ToString().c_str());

  // An index by column, a streamed query, and a copy of the open database.
  if (Error e = notes.CreateIndex("Text")) return fail("create index", e);
  int matching = 0;
  if (Error e = notes.Where("Text", "=", note.Text).ForEach([&](const app::Note&) { matching++; })) {
    return fail("for each", e);
  }
  std::printf("notes with that text: %d\n", matching);
  const std::string copy = path + ".copy";
  std::remove(copy.c_str());
  if (Error e = db->Commit()) return fail("commit", e);
  if (Error e = db->Backup(copy)) return fail("backup", e);

  if (Error e = db->Close()) return fail("close", e);
  return 0;
}
