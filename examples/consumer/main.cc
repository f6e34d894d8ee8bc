// Opens (or creates) a database file, stores a row through the engine's
// database handle, reads it back by key and prints it.
// Usage: consumer [file]   (default consumer.db)
#include <orvn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

using orvn::util::Error;
namespace core = orvn::core;
namespace types = orvn::types;

static int fail(const char* what, const Error& err) {
  std::printf("%s: %s\n", what, err.ToString().c_str());
  return 1;
}

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "consumer.db";
  std::unique_ptr<core::DB> db;
  if (Error err = core::DB::Open(path, &db)) return fail("open", err);

  core::Table* notes = db->FindTable("notes");
  if (!notes) {
    const std::vector<types::FieldInfo> fields = {{types::kInt64, "_id"}, {types::k32Byte, "Text"}};
    if (Error err = db->CreateTable("notes", fields, &notes)) return fail("create table", err);
    const uint8_t keyField[] = {0};
    if (Error err = notes->CreateIndex("pk_notes", orvn::page::kIndexPrimary, keyField)) {
      return fail("create index", err);
    }
  }

  // Fixed errors are shared values compared by identity, also across the
  // boundary of a shared liborvn.
  const Error again = db->CreateTable("notes", {{types::kInt64, "_id"}});
  if (again != core::ErrTableExists) return fail("creating the table again", again);
  std::printf("creating it again: %s\n", again.ToString().c_str());

  const uint64_t id = notes->NextPrimaryID();
  const std::string text = "hello from a consumer";
  orvn::util::Bytes slot(32, 0);
  std::copy(text.begin(), text.end(), slot.begin());
  if (Error err = notes->InsertRow({{"_id", id}, {"Text", slot}})) return fail("insert", err);
  if (Error err = db->Commit()) return fail("commit", err);

  std::vector<types::FieldValue> row;
  if (Error err = notes->SearchByIndex("pk_notes", orvn::util::EncodeBE64(id), &row)) return fail("find", err);
  for (const types::FieldValue& v : row) {
    if (v.FieldName != "Text") continue;
    const auto* bytes = std::get_if<orvn::util::Bytes>(&v.Value);
    if (!bytes) continue;
    std::printf("note %llu: %s\n", static_cast<unsigned long long>(id),
                orvn::util::BytesToString(*bytes).c_str());
  }
  if (Error err = db->Close()) return fail("close", err);
  return 0;
}
