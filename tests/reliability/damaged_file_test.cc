// ctest-label: reliability
// Damaged files: each corruption of a small valid database is opened,
// queried, scanned, written to and checked. Each must be refused at open or
// reported by the check, and none may crash or hang.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "DB/core/query_plan.h"
#include "tests/reliability/damage_util.h"

namespace orvn::reliability {
namespace {

// Where things lie in the small database.
struct Layout {
  // Page numbers, with 0 for a page that was not found. The first test asserts the ones it aims at
  // are non-zero before it damages anything.
  uint32_t directory = 0, catalogue = 0, heap = 0, freeHead = 0;
  // bLeaf and bLeaf2 are the children named by the first two entries of b's root, and dataPage is
  // the page named by the first entry of t's primary index, the one that holds row 1.
  uint32_t pkRoot = 0, aRoot = 0, bRoot = 0, bLeaf = 0, bLeaf2 = 0, acFirst = 0, timeFirst = 0, dataPage = 0;
  // The packed table: its tree (a root leaf) and its first two data pages.
  uint32_t packedRoot = 0, packedData = 0, packedData2 = 0;
  // The high-water mark from the header: nextFree - 1 is the last page below it, and nextFree
  // itself or more is out of range.
  uint32_t nextFree = 0;
};

// Points straight into the image with no bounds check, so pid and off must lie inside it. A resize
// of the image invalidates the pointer, so the cases call this afresh for each access.
uint8_t* At(Bytes& img, uint32_t pid, uint32_t off = 0) { return img.data() + page::PageOffset(pid) + off; }

// Builds the layout in three steps, each feeding the next: the decoded header gives the directory
// and the free list, the check's report gives the entry page of each index by name, and raw reads
// of those pages give their children. It returns a value, so it can only use EXPECT: gtest's
// ASSERT macros need a void function. The caller therefore has to test the numbers itself.
Layout Find(const Bytes& img) {
  Layout l;
  core::HeaderPage h;
  EXPECT_TRUE(core::HeaderPage::Decode(img, &h).ok());
  l.directory = h.TablePage;
  l.freeHead = h.FreePageStart;
  l.nextFree = h.NextFreePage;
  env::MemEnv env;
  env.SetContents("db", img);
  core::CheckReport r;
  EXPECT_TRUE(core::CheckFile(&env, "db", &r).ok());
  EXPECT_FALSE(r.Corrupt());
  for (const auto& p : r.problems) ADD_FAILURE() << "the clean database has a problem: " << p.message;
  for (const auto& t : r.tables) {
    for (const auto& ix : t.indexes) {
      // Both "t" and "p" have an index named "pk". Without this branch the packed table would
      // overwrite pkRoot, and the cases meant for t would hit the wrong tree.
      if (t.name == "p") {
        if (ix.name == "pk") l.packedRoot = ix.entryPage;
        continue;
      }
      if (ix.name == "pk") l.pkRoot = ix.entryPage;
      if (ix.name == "a") l.aRoot = ix.entryPage;
      if (ix.name == "b") l.bRoot = ix.entryPage;
      if (ix.name == "ac") l.acFirst = ix.entryPage;
      if (ix.name == "time") l.timeFirst = ix.entryPage;
    }
  }
  // The first directory record, right after the page header, belongs to "t", the first table
  // created. Its catalogue and heap page numbers are little-endian, unlike the page numbers inside
  // index entries below.
  const uint8_t* dir = img.data() + page::PageOffset(l.directory) + page::kPageHdrSize;
  l.catalogue = util::LoadLE32(dir + 64);
  l.heap = util::LoadLE32(dir + 40);
  const uint8_t* b = img.data() + page::PageOffset(l.bRoot);
  // A node keeps its entry length at offset 22 and its entries from offset 32. The last four bytes
  // of an entry are the child page, big-endian, so entry 0 ends at 32 + el and entry 1 at 32 + 2 *
  // el.
  const uint16_t el = util::LoadLE16(b + 22);
  l.bLeaf = util::LoadBE32(b + 32 + el - 4);
  l.bLeaf2 = util::LoadBE32(b + 32 + 2 * el - 4);
  const uint8_t* pk = img.data() + page::PageOffset(l.pkRoot);
  // An entry of the primary leaf is 12 bytes, an 8-byte key and a 4-byte page number, so the first
  // page number is at 40.
  l.dataPage = util::LoadBE32(pk + 32 + 8);
  const uint8_t* packed = img.data() + page::PageOffset(l.packedRoot);
  l.packedData = util::LoadBE32(packed + 32 + 8);
  // The second 12-byte entry starts at 44, and its page number follows the 8-byte key at 52.
  l.packedData2 = util::LoadBE32(packed + 32 + 12 + 8);
  return l;
}

// Each case patches raw bytes of its own copy of the image and hands it to Exercise, which opens
// it read-only, checks and reads it, then opens it for writing and changes rows.
TEST(DamagedFileTest, EveryCorruptionIsRefusedOrReported) {
  const Bytes clean = SmallDatabase();
  ASSERT_GT(clean.size(), page::kHeaderSize);
  const Layout L = Find(clean);
  // A page number left at 0 would aim a case at the wrong bytes, and its result would say nothing
  // about the damage it is named for.
  ASSERT_TRUE(L.catalogue && L.pkRoot && L.aRoot && L.bRoot && L.acFirst && L.timeFirst && L.dataPage && L.freeHead);
  ASSERT_TRUE(L.packedRoot && L.packedData && L.packedData2);
  // Byte 28 of a node is 1 for a leaf and 0 for an internal node. The packed cases write to this
  // root as a leaf with 12-byte entries that name data pages.
  ASSERT_EQ(clean[page::PageOffset(L.packedRoot) + 28], 1) << "the packed tree should be a root leaf";
  // A record of the packed table: 8 + 1 + 8 + 8 + 256 bytes of stored row.
  const uint32_t rec = 4 + 281;
  // The child cases overwrite entries of this root, and the leaf chain cases need two sibling
  // leaves under it. If b shrank to a single leaf, they would damage something else.
  ASSERT_EQ(clean[page::PageOffset(L.bRoot) + 28], 0) << "index b should have an internal root";
  ASSERT_EQ(clean[page::PageOffset(L.bLeaf) + 28], 1);

  using util::StoreLE32;
  using util::StoreLE16;
  // The damage function may patch bytes or shorten the image, so it takes the whole vector and not
  // a pointer to a page.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Header fields patched below, little-endian: format version at 4, high-water mark at 12,
  // directory page at 16, table count at 20, free-list head and count at 40 and 44, log pages at
  // 56 and 60. In a page, byte 0 is the type, 4 the page number, 8 and 12 the back and next links,
  // 16 the used size. Nodes then have the entry length at 22 and the count at 24, while data pages
  // have the record count at 20. Keys, child pages and free-list links are big-endian, hence the
  // StoreBE calls.
  const Case cases[] = {
      // Header and file length.
      {"file cut inside the header", [](Bytes& b) { b.resize(1000); }},
      {"file cut inside a page", [&](Bytes& b) { b.resize(page::PageOffset(L.nextFree - 1) + 100); }},
      {"file cut by many pages", [&](Bytes& b) { b.resize(page::PageOffset(L.nextFree / 2)); }},
      {"high-water mark below the pages in use", [](Bytes& b) { StoreLE32(b.data() + 12, 6); }},
      // The check must not walk billions of pages the file cannot hold.
      {"high-water mark far beyond the file", [](Bytes& b) { StoreLE32(b.data() + 12, 0xfffffff0u); }},
      {"file cut after the header, high-water mark in the millions", [](Bytes& b) {
         b.resize(page::kHeaderSize);
         // 0x00830000 is 8,585,216 pages, while not one byte is left after the header. A check
         // that visited each page up to the mark would run for very long.
         StoreLE32(b.data() + 12, 0x00830000u);
       }},
      {"header names directory page 1", [](Bytes& b) { StoreLE32(b.data() + 16, 1); }},
      {"file cut to five pages, header names 100000", [](Bytes& b) {
         // 20480 bytes cannot hold 100000 pages, whatever the page size: that would leave about a
         // fifth of a byte for each.
         b.resize(20480);
         StoreLE32(b.data() + 12, 100000);
       }},
      {"table directory out of range", [&](Bytes& b) { StoreLE32(b.data() + 16, L.nextFree + 10); }},
      {"table count wrong", [](Bytes& b) { StoreLE32(b.data() + 20, 9); }},
      {"free-list count too high", [](Bytes& b) { StoreLE32(b.data() + 44, util::LoadLE32(b.data() + 44) + 3); }},
      {"free-list head out of range", [&](Bytes& b) { StoreLE32(b.data() + 40, L.nextFree + 1); }},
      {"stray byte on a free page", [&](Bytes& b) { At(b, L.freeHead, 9000)[0] = 1; }},
      {"free list loops", [&](Bytes& b) { util::StoreBE32(At(b, L.freeHead), L.freeHead); }},
      {"free page not blank", [&](Bytes& b) { At(b, L.freeHead, 900)[0] = 1; }},
      {"header names a log page that is not one", [&](Bytes& b) {
         // Both log fields name a page that exists and lies within the file, so a range check
         // passes and only the page's content shows that it is no log.
         StoreLE32(b.data() + 56, L.dataPage);
         StoreLE32(b.data() + 60, L.dataPage);
       }},
      // Table directory and schema.
      {"directory page of another type", [&](Bytes& b) { At(b, L.directory)[0] = 2; }},
      {"directory UseSize beyond the page", [&](Bytes& b) { StoreLE32(At(b, L.directory, 16), 0xfffffff0u); }},
      {"directory chain loops", [&](Bytes& b) { StoreLE32(At(b, L.directory, 12), L.directory); }},
      {"directory record schema room too large", [&](Bytes& b) { StoreLE16(At(b, L.directory, 20 + 58), 0xffff); }},
      {"schema field count too large", [&](Bytes& b) { At(b, L.directory, 20 + 80 + 1)[0] = 250; }},
      {"schema version names a missing field", [&](Bytes& b) {
         // Active version, N fields {type, len, name}, V, {number, K, indices}.
         uint8_t* s = At(b, L.directory, 20 + 80);
         // Each field takes 2 bytes plus its name, so for _id, a, b and c the loop goes from 2 by
         // 5, 3, 3 and 3 to 16. There off stands on V, off + 1 on the first version's number, off
         // + 2 on K and off + 3 on its first field index. The table has four fields, so index 200
         // names none.
         uint32_t off = 2;
         for (int i = 0; i < s[1]; i++) off += 2 + s[off + 1];
         s[off + 3] = 200;  // first index of the first version
       }},
      {"heap page of another type", [&](Bytes& b) { At(b, L.heap)[0] = 5; }},
      // Catalogue.
      {"catalogue page of another type", [&](Bytes& b) { At(b, L.catalogue)[0] = 2; }},
      {"catalogue UseSize not whole records", [&](Bytes& b) { StoreLE32(At(b, L.catalogue, 16), 20 + 61); }},
      {"catalogue chain loops", [&](Bytes& b) { StoreLE32(At(b, L.catalogue, 12), L.catalogue); }},
      {"index entry page out of range", [&](Bytes& b) { StoreLE32(At(b, L.catalogue, 20 + 44), 0x7fffffffu); }},
      {"index of unknown type", [&](Bytes& b) { At(b, L.catalogue, 20 + 24)[0] = 77; }},
      {"index field count zero", [&](Bytes& b) { At(b, L.catalogue, 20 + 60 + 25)[0] = 0; }},
      {"two indexes share a root", [&](Bytes& b) { StoreLE32(At(b, L.catalogue, 20 + 60 + 44), L.bRoot); }},
      // Tree nodes.
      {"primary root of another type", [&](Bytes& b) { At(b, L.pkRoot)[0] = 2; }},
      {"node carries another page number", [&](Bytes& b) { StoreLE32(At(b, L.bLeaf, 4), L.bLeaf + 1); }},
      {"node count beyond the page", [&](Bytes& b) { StoreLE32(At(b, L.pkRoot, 24), 0x00ffffffu); }},
      {"node entry length zero", [&](Bytes& b) { StoreLE16(At(b, L.aRoot, 22), 0); }},
      {"node entry length changed", [&](Bytes& b) { StoreLE16(At(b, L.bLeaf, 22), 40); }},
      {"leaf chain loops", [&](Bytes& b) { StoreLE32(At(b, L.bLeaf, 12), L.bLeaf); }},
      {"leaf back link wrong", [&](Bytes& b) { StoreLE32(At(b, L.bLeaf2, 8), L.bLeaf2); }},
      {"internal node child out of range", [&](Bytes& b) {
         // The entry length is read from the node, so the patch lands on the child number of entry
         // 0 whatever the key size.
         const uint16_t el = util::LoadLE16(At(b, L.bRoot, 22));
         util::StoreBE32(At(b, L.bRoot, 32 + el - 4), 0xfffffff0u);
       }},
      {"internal node child is the node itself", [&](Bytes& b) {
         // The child number is in range and names a page of the right type, so a descent that
         // tests no more than that would go round for ever.
         const uint16_t el = util::LoadLE16(At(b, L.bRoot, 22));
         util::StoreBE32(At(b, L.bRoot, 32 + el - 4), L.bRoot);
       }},
      {"leaf keys out of order", [&](Bytes& b) {
         // Swaps the two 12-byte entries whole. Each still pairs an id with its own page, and only
         // the order is wrong.
         uint8_t* e = At(b, L.pkRoot, 32);
         std::swap_ranges(e, e + 12, e + 12);
       }},
      {"secondary entry names a missing row", [&](Bytes& b) {
         // The last eight bytes of a secondary entry are the id of its row. The table only ever
         // held ids 1 to 150, so 999999 has no row.
         const uint16_t el = util::LoadLE16(At(b, L.aRoot, 22));
         util::StoreBE64(At(b, L.aRoot, 32 + el - 8), 999999);
       }},
      {"secondary leaf lost an entry", [&](Bytes& b) {
         const uint16_t el = util::LoadLE16(At(b, L.aRoot, 22));
         const uint32_t n = util::LoadLE32(At(b, L.aRoot, 24));
         // Count and used size are lowered together, so the page agrees with itself: with 130
         // entries they become 129 and 32 + 129 * el. Only a comparison with the rows of the table
         // can show the loss.
         StoreLE32(At(b, L.aRoot, 24), n - 1);
         StoreLE32(At(b, L.aRoot, 16), 32 + (n - 1) * el);
       }},
      // Data pages.
      {"data page of another type", [&](Bytes& b) { At(b, L.dataPage)[0] = 1; }},
      {"data page UseSize below its header", [&](Bytes& b) { StoreLE32(At(b, L.dataPage, 16), 10); }},
      {"data record longer than the page", [&](Bytes& b) { StoreLE32(At(b, L.dataPage, 40), 0x7fffffffu); }},
      {"data page count wrong", [&](Bytes& b) { StoreLE32(At(b, L.dataPage, 20), 5); }},
      {"row deleted behind the indexes' back", [&](Bytes& b) { At(b, L.dataPage, 43)[0] |= 0x80; }},
      // Packed data pages and their tree.
      {"packed tree's first key is not 0", [&](Bytes& b) { util::StoreBE64(At(b, L.packedRoot, 32), 5); }},
      {"packed page named twice", [&](Bytes& b) { util::StoreBE32(At(b, L.packedRoot, 32 + 12 + 8), L.packedData); }},
      {"packed rows out of order", [&](Bytes& b) {
         // The first record starts at 40. Past its 4-byte length word and 9 more bytes lies the
         // row's _id, at 53 to 60, and one record of 285 bytes further, at 338, that of the second
         // row. Only the ids change places, so both records keep their length.
         std::swap_ranges(At(b, L.packedData, 40 + 4 + 9), At(b, L.packedData, 40 + 4 + 17),
                          At(b, L.packedData, 40 + rec + 4 + 9));
       }},
      {"packed row past its page's range", [&](Bytes& b) {
         // The used size marks the end of the last record, so that record starts at end - rec. Its
         // id becomes the key of the second tree entry, where the next page's range begins, so the
         // row stays last on its page but no longer belongs there.
         const uint32_t end = util::LoadLE32(At(b, L.packedData, 16));
         util::StoreBE64(At(b, L.packedData, end - rec + 4 + 9), util::LoadBE64(At(b, L.packedRoot, 32 + 12)));
       }},
      {"packed record marked deleted", [&](Bytes& b) { At(b, L.packedData, 43)[0] |= 0x80; }},
      {"packed page emptied behind the tree's back", [&](Bytes& b) {
         // A used size of 40 is the bare header, which together with a count of 0 makes a
         // well-formed empty page. What gives it away is that the tree still names it.
         StoreLE32(At(b, L.packedData2, 16), 40);
         StoreLE32(At(b, L.packedData2, 20), 0);
       }},
      {"packed row outside its page's id bounds", [&](Bytes& b) { util::StoreBE64(At(b, L.packedData, 24), 1000); }},
      {"packed table in a file of format version 1", [](Bytes& b) { StoreLE32(b.data() + 4, 1); }},
      // Entry-page chains.
      {"time entry chain loops", [&](Bytes& b) { StoreLE32(At(b, L.timeFirst, 12), L.timeFirst); }},
      {"time entry names a page out of range", [&](Bytes& b) {
         // An entry page of the time index is laid out like a tree node here: entry length at 22,
         // entries from 32, and a big-endian page number in the last four bytes of an entry.
         const uint16_t el = util::LoadLE16(At(b, L.timeFirst, 22));
         util::StoreBE32(At(b, L.timeFirst, 32 + el - 4), 0xfffffff0u);
       }},
      {"composite entry length too small", [&](Bytes& b) { StoreLE16(At(b, L.acFirst, 22), 3); }},
      {"composite count beyond the page", [&](Bytes& b) { StoreLE32(At(b, L.acFirst, 24), 0xffffffffu); }},
      {"composite chain loops", [&](Bytes& b) { StoreLE32(At(b, L.acFirst, 12), L.acFirst); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // If a case crashes or hangs, gtest never gets to print the scoped trace. With the variable
    // set, the last name on stderr is the case at fault.
    if (std::getenv("ORVN_DAMAGE_TRACE")) std::fprintf(stderr, "case: %s\n", c.what);
    // A fresh copy for each case, so that damages do not add up.
    Bytes img = clean;
    c.damage(img);
    // The corrupt flag comes from the check on the read-only handle, before any write. The later
    // check on the read-write handle does not feed the verdict; it is run to see that it copes
    // with the damage.
    const Exercised r = Exercise(img, true);
    EXPECT_TRUE(r.openFailed || r.corrupt) << c.what << ": neither refused nor reported";
  }
}

// A damaged page that a count, a scan, a look-up or a row operation meets is
// its answer, as a corrupt error naming the page: never fewer rows, never
// "not found". A header whose pages cannot lie in the file is refused at open.
TEST(DamagedFileTest, DamageMetByAnOperationIsACorruptError) {
  // Unlike the test above, this one runs a single chosen operation on each damaged image and looks
  // at its error, so the integrity check cannot stand in for the operation.
  const Bytes clean = SmallDatabase();
  const Layout L = Find(clean);
  using util::StoreLE32;
  using util::StoreLE16;
  // 150 rows go in and the 20 with ids 10, 17, ... 143 come out, which leaves 130. A count that
  // reports no error must give exactly that; n starts at -1 so that an untouched result cannot
  // pass.
  auto count = [](core::DB* db) {
    int64_t n = -1;
    Error e = core::Query(db->FindTable("t")).Count(&n);
    EXPECT_TRUE(e || n == 130) << n;
    return e;
  };
  auto scan = [](core::DB* db) {
    std::vector<types::Row> rows;
    return core::Query(db->FindTable("t")).Find(&rows);
  };
  // The returned function captures by value because it runs long after this call, when the
  // parameters are gone.
  auto lookUp = [](const char* table, const char* index, Bytes key) {
    return [=](core::DB* db) {
      std::vector<types::FieldValue> row;
      return db->FindTable(table)->SearchByIndex(index, key, &row);
    };
  };
  // Redirects entry 0 of an internal node. The cases then look up Key256(7), the b of row 1 and
  // the smallest key in the index, so the descent has to go through the patched child.
  auto firstChild = [](Bytes& b, uint32_t node, uint32_t child) {
    const uint16_t el = util::LoadLE16(At(b, node, 22));
    util::StoreBE32(At(b, node, 32 + el - 4), child);
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::function<Error(core::DB*)> op;  // none: the open must refuse the file
    uint32_t page;                        // the page the error names (0: any)
  };
  // The page a case expects is normally the damaged one. The exception is the child past the file:
  // the node itself reads well, so the error names the child it asks for, 0x00fffff0, which the
  // message shows as 16777200.
  const Case cases[] = {
      {"primary leaf count impossible", [&](Bytes& b) { StoreLE32(At(b, L.pkRoot, 24), 0x00ffffffu); }, count,
       L.pkRoot},
      {"primary leaf count impossible, full scan", [&](Bytes& b) { StoreLE32(At(b, L.pkRoot, 24), 0x00ffffffu); },
       scan, L.pkRoot},
      {"primary leaf entry length 0", [&](Bytes& b) { StoreLE16(At(b, L.pkRoot, 22), 0); }, count, L.pkRoot},
      {"primary leaf entry length 0, look-up", [&](Bytes& b) { StoreLE16(At(b, L.pkRoot, 22), 0); },
       lookUp("t", "pk", util::EncodeBE64(5)), L.pkRoot},
      {"secondary leaf entry length 0", [&](Bytes& b) { StoreLE16(At(b, L.aRoot, 22), 0); },
       lookUp("t", "a", util::EncodeBE64(5)), L.aRoot},
      {"internal node child is the node itself", [&](Bytes& b) { firstChild(b, L.bRoot, L.bRoot); },
       lookUp("t", "b", Key256(7)), L.bRoot},
      {"internal node child past the file", [&](Bytes& b) { firstChild(b, L.bRoot, 0x00fffff0u); },
       lookUp("t", "b", Key256(7)), 0x00fffff0u},
      {"data page of another type", [&](Bytes& b) { At(b, L.dataPage)[0] = 1; }, lookUp("t", "pk", util::EncodeBE64(1)),
       L.dataPage},
      {"data page of another type, full scan", [&](Bytes& b) { At(b, L.dataPage)[0] = 1; }, scan, L.dataPage},
      {"packed data page of another type", [&](Bytes& b) { At(b, L.packedData)[0] = 1; },
       lookUp("p", "pk", util::EncodeBE64(1)), L.packedData},
      {"packed data page of another type, full scan",
       [&](Bytes& b) { At(b, L.packedData)[0] = 1; },
       [](core::DB* db) {
         std::vector<types::Row> rows;
         return core::Query(db->FindTable("p")).Find(&rows);
       },
       L.packedData},
      {"packed record marked deleted, through a secondary index",
       [&](Bytes& b) { At(b, L.packedData, 43)[0] |= 0x80; }, lookUp("p", "pa", util::EncodeBE64(1)), L.packedData},
      {"time entry chain loops", [&](Bytes& b) { StoreLE32(At(b, L.timeFirst, 12), L.timeFirst); },
       lookUp("ts", "time", util::EncodeBE64(40000)), 0},
      {"header names directory page 1", [](Bytes& b) { StoreLE32(b.data() + 16, 1); }, nullptr, 0},
      {"file cut to five pages, header names 100000", [](Bytes& b) {
         b.resize(20480);
         StoreLE32(b.data() + 12, 100000);
       }, nullptr, 0},
      // The tables past a damaged directory or catalogue would be missing.
      {"header names a data page as the directory", [&](Bytes& b) { StoreLE32(b.data() + 16, L.dataPage); }, nullptr,
       0},
      {"header names no directory but counts tables", [](Bytes& b) { StoreLE32(b.data() + 16, 0); }, nullptr, 0},
      {"directory page zeroed", [&](Bytes& b) { std::fill_n(At(b, L.directory), page::kPageSize, 0); }, nullptr, 0},
      {"index catalogue page zeroed", [&](Bytes& b) { std::fill_n(At(b, L.catalogue), page::kPageSize, 0); }, nullptr,
       0},
      // No directory: the open would place a new one at the high-water mark,
      // far past the file.
      {"header names no directory, high-water mark far beyond the file", [](Bytes& b) {
         StoreLE32(b.data() + 16, 0);
         StoreLE32(b.data() + 12, 200000);
       }, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img = clean;
    c.damage(img);
    env::MemEnv env;
    env.SetContents("db", img);
    // The read-only open goes first, so it sees the image exactly as damaged, before a read-write
    // handle has had the file.
    for (bool readOnly : {true, false}) {
      std::unique_ptr<core::DB> db;
      Error oe = readOnly ? core::DB::OpenReadOnly(&env, "db", &db) : core::DB::Open(&env, "db", &db);
      if (!c.op) {
        EXPECT_TRUE(page::IsCorrupt(oe)) << oe.ToString();
        continue;
      }
      // Here the damage lies deeper than an open looks. If the open failed, there would be no
      // handle to run the operation on.
      ASSERT_TRUE(oe.ok()) << oe.ToString();
      Error e = c.op(db.get());
      EXPECT_TRUE(page::IsCorrupt(e)) << (readOnly ? "read-only: " : "read-write: ") << e.ToString();
      if (c.page != 0) {
        // The text between "page " and the colon has to match in full: looking for page 12 must
        // not be satisfied by "page 123:" or "page 112:".
        EXPECT_NE(e.message().find("page " + std::to_string(c.page) + ":"), std::string::npos) << e.ToString();
      }
      (void)db->Close();
    }
  }
}

// A data page whose header or records are damaged so that it looks empty,
// or whose records no longer cover its used size, holds rows that the
// primary tree names it for: every operation that meets it answers corrupt,
// in both table layouts, rather than "not found" or fewer rows.
TEST(DamagedFileTest, DataPageThatLooksEmptyIsACorruptError) {
  // Runs each damage against each operation in both table layouts, so a new entry in either list
  // is combined with the whole of the other.
  const Bytes clean = SmallDatabase();
  const Layout L = Find(clean);
  using util::StoreLE32;
  // Takes the page as a parameter so that the same damage can be put on a page of either layout.
  struct Damage {
    const char* what;
    std::function<void(Bytes&, uint32_t)> damage;
  };
  const Damage damages[] = {
      {"used size and count zeroed",
       [](Bytes& b, uint32_t dp) {
         // 40 is the size of a data page's header and so the used size of a page without records.
         // The records stay in place after it, but the header no longer admits to them.
         StoreLE32(At(b, dp, 16), 40);
         StoreLE32(At(b, dp, 20), 0);
       }},
      {"count zeroed", [](Bytes& b, uint32_t dp) { StoreLE32(At(b, dp, 20), 0); }},
      {"count one too many", [](Bytes& b, uint32_t dp) { StoreLE32(At(b, dp, 20), util::LoadLE32(At(b, dp, 20)) + 1); }},
      {"used size at the header", [](Bytes& b, uint32_t dp) { StoreLE32(At(b, dp, 16), 40); }},
      {"first length word one short",
       [](Bytes& b, uint32_t dp) { StoreLE32(At(b, dp, 40), util::LoadLE32(At(b, dp, 40)) - 1); }},
  };
  struct Op {
    const char* what;
    std::function<Error(core::Table*)> run;
  };
  // Each operation has to meet the page that holds row 1: two by its id, the full scan by reading
  // all rows, and the index query because row 1 has a = 1 % 37 = 1.
  const Op ops[] = {
      {"look-up",
       [](core::Table* t) {
         std::vector<types::FieldValue> row;
         return t->SearchByIndex("pk", util::EncodeBE64(1), &row);
       }},
      {"update",
       [](core::Table* t) {
         // These are the values row 1 already has, with b = Key256(1 * 7), so the outcome does not
         // hang on a key changing in an index.
         return t->UpdateRow("pk", util::EncodeBE64(1), {{"_id", uint64_t{1}}, {"a", uint64_t{1}}, {"b", Key256(7)}});
       }},
      {"full scan",
       [](core::Table* t) {
         std::vector<types::Row> rows;
         return core::Query(t).Find(&rows);
       }},
      {"secondary index query",
       [](core::Table* t) {
         std::vector<types::Row> rows;
         return core::Query(t).Where(core::Eq("a", uint64_t{1}, types::kInt64)).Find(&rows);
       }},
  };
  // The page that holds row 1 in each layout.
  const std::pair<const char*, uint32_t> tables[] = {{"t", L.dataPage}, {"p", L.packedData}};
  for (const auto& [table, dp] : tables) {
    for (const Damage& d : damages) {
      Bytes img = clean;
      d.damage(img, dp);
      env::MemEnv env;
      env.SetContents("db", img);
      // The file is set up once per damage and shared by the operations. The update runs before
      // the two queries, so it must fail without repairing or replacing the damaged page, or they
      // would no longer report it.
      for (const Op& op : ops) {
        for (bool readOnly : {true, false}) {
          // An update needs a handle that can write, so it is tried on the read-write one alone.
          if (readOnly && std::string_view(op.what) == "update") continue;
          SCOPED_TRACE(std::string(table) + ", " + d.what + ", " + op.what + (readOnly ? ", read-only" : ""));
          std::unique_ptr<core::DB> db;
          // The open reads no data page closely enough to object, so the damage is left for the
          // operation to meet.
          ASSERT_TRUE((readOnly ? core::DB::OpenReadOnly(&env, "db", &db) : core::DB::Open(&env, "db", &db)).ok());
          const Error e = op.run(db->FindTable(table));
          EXPECT_TRUE(page::IsCorrupt(e)) << e.ToString();
          EXPECT_NE(e.message().find("page " + std::to_string(dp) + ":"), std::string::npos) << e.ToString();
          (void)db->Close();
        }
      }
    }
  }
}

// After a crash in the middle of a commit the file is checked as the next
// read-write open will leave it, and the file is not touched.
TEST(DamagedFileTest, CheckTakesAPendingLogIntoAccount) {
  const std::vector<Bytes> images = CrashedWithPendingLog();
  // Without an image the loop below would run zero times and the test would pass without testing
  // anything.
  ASSERT_FALSE(images.empty()) << "no cut left a pending log";
  for (size_t i = 0; i < images.size(); i++) {
    SCOPED_TRACE(i);
    env::MemEnv env;
    env.SetContents("db", images[i]);
    core::CheckReport r;
    ASSERT_TRUE(core::CheckFile(&env, "db", &r).ok());
    EXPECT_TRUE(r.pendingLog);
    for (const auto& p : r.problems) ADD_FAILURE() << "page " << p.page << ": " << p.message;
    // A byte-for-byte comparison: the check has to work out the state after recovery without
    // writing any of it back.
    EXPECT_EQ(env.Contents("db"), images[i]) << "the check wrote to the file";
    // What the check saw is what recovery makes.
    std::unique_ptr<core::DB> db;
    ASSERT_TRUE(core::DB::Open(&env, "db", &db).ok());
    const uint64_t rows = db->FindTable("t")->TotalRows();
    for (const auto& t : r.tables) {
      if (t.name == "t") {
        EXPECT_EQ(t.totalRows, rows);
      }
    }
    // The interrupted commit inserts five rows, so a replayed log gives 130 + 5 = 135 and one that
    // is not replayed leaves 130. Any number between would be half a commit.
    EXPECT_EQ(rows, r.logReplayed ? 135u : 130u);
    ASSERT_TRUE(db->Close().ok());
  }
}

TEST(DamagedFileTest, CheckReportsLeakedPagesAsWarningsOnly) {
  Bytes img = SmallDatabase();
  ASSERT_FALSE(img.empty());
  core::HeaderPage h;
  ASSERT_TRUE(core::HeaderPage::Decode(img, &h).ok());
  // Take the head off the free list: the page is held by nothing now.
  const uint32_t head = h.FreePageStart;
  // The deletes in SmallDatabase leave free pages. Without one there would be nothing to leak.
  ASSERT_NE(head, 0u);
  // A free page starts with the number of the next free page, big-endian, so this makes the second
  // page of the list its head.
  h.FreePageStart = util::LoadBE32(img.data() + page::PageOffset(head));
  // The count has to drop with the list. If it did not, the check would find a wrong free-list
  // count, which is corruption and not a mere leak.
  h.FreePageCount--;
  h.Encode(img.data());
  env::MemEnv env;
  env.SetContents("db", img);
  core::CheckReport r;
  ASSERT_TRUE(core::CheckFile(&env, "db", &r).ok());
  EXPECT_FALSE(r.Corrupt());
  EXPECT_EQ(r.pages.leaked, 1u);
  // The lost page must give one problem, marked as no corruption and naming the old head: space is
  // wasted, but no row is affected.
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_FALSE(r.problems[0].corruption);
  EXPECT_EQ(r.problems[0].page, head);
}

TEST(DamagedFileTest, InfoReportsTablesIndexesAndPages) {
  env::MemEnv env;
  env.SetContents("db", SmallDatabase());
  core::CheckReport r;
  ASSERT_TRUE(core::CheckFile(&env, "db", &r).ok());
  // The map points into r.tables, so r must stay unchanged while the map is in use.
  std::map<std::string, const core::TableReport*> live;
  for (const auto& t : r.tables) {
    // A dropped table still appears in the report, flagged as dropped. Skipping "gone" leaves t,
    // ts and p.
    if (!t.dropped) live[t.name] = &t;
  }
  ASSERT_EQ(live.size(), 3u);
  const core::TableReport& t = *live.at("t");
  EXPECT_EQ(t.totalRows, 130u);
  EXPECT_EQ(t.rowsFound, 130);
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_EQ(t.columns[3].name, "c");
  EXPECT_EQ(t.columns[2].typeName, std::string(types::Lookup(types::k256Byte)->Name));
  // One version from the creation of the table and one from adding "c".
  ASSERT_EQ(t.versions.size(), 2u);
  EXPECT_EQ(t.activeVersion, 2);
  ASSERT_EQ(t.indexes.size(), 4u);
  // In t, the primary index too has one entry per row, so the four indexes agree on 130.
  for (const auto& ix : t.indexes) EXPECT_EQ(ix.entries, 130u) << ix.name;
  EXPECT_EQ(live.at("ts")->rowsFound, 40);
  const core::TableReport& packed = *live.at("p");
  EXPECT_EQ(packed.rowsFound, 130);
  ASSERT_EQ(packed.indexes.size(), 2u);
  EXPECT_EQ(packed.indexes[0].type, page::kIndexPrimaryPacked);
  EXPECT_EQ(packed.indexes[0].rows, 130u);
  // The packed primary tree has one entry per data page and not per row, so its entry count equals
  // its page count while rows is 130.
  EXPECT_EQ(packed.indexes[0].dataPages, packed.indexes[0].entries);
  EXPECT_GE(packed.indexes[0].dataPages, 3u);
  EXPECT_LE(packed.indexes[0].dataPages, 4u) << "130 rows of 285 bytes";
  EXPECT_EQ(packed.indexes[1].entries, 130u);
  EXPECT_EQ(r.header.Version, 2u);
  const core::PageCounts& p = r.pages;
  EXPECT_EQ(p.directory, 1u);
  EXPECT_GE(p.catalogue, 2u);
  EXPECT_EQ(p.free, r.header.FreePageCount);
  // The rows of t lie on a data page each, which makes 130, and ts and p add theirs.
  EXPECT_GT(p.data, 130u);
  // Each page must fall under exactly one kind, or the sum would miss the total. The 1 stands for
  // the page that none of these counters covers.
  EXPECT_EQ(p.data + p.indexNode + p.directory + p.catalogue + p.heap + p.free + p.logPending + p.leaked + 1, p.total);
}

// The images the fuzzing target damages must keep every kind of page, or
// the fuzzer stops reaching the code that reads it; and they must be sound,
// or its findings mean nothing.
TEST(DamagedFileTest, FuzzImagesHoldEveryKindOfPageAndAreSound) {
  const TinyImages imgs = TinyDatabase();
  struct Case {
    const char* what;
    // Points into imgs, which therefore has to outlive the table of cases.
    const Bytes* image;
    bool namesLog;
    bool twoLevels;  // "k" has an internal root
  };
  const Case cases[] = {
      {"closed", &imgs.closed, false, false},
      {"died in a commit after its commit point", &imgs.midCommit, true, false},
      {"died right after a commit", &imgs.afterCommit, false, false},
      {"closed, with a B+tree of two levels", &imgs.twoLevel, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& img = *c.image;
    // TinyDatabase returns empty images when a step fails, and leaves midCommit empty if no cut
    // produced a header that names the log. Both show up here, before the image is decoded.
    ASSERT_GT(img.size(), page::kHeaderSize);
    core::HeaderPage h;
    ASSERT_TRUE(core::HeaderPage::Decode(img, &h).ok());
    EXPECT_EQ(h.FirstWALPage != 0, c.namesLog);

    // Page kinds as they lie in the file.
    std::map<uint8_t, int> types;
    bool internalNode = false;
    // Runs to the end of the file and not to the high-water mark, because the log pages of
    // midCommit and afterCommit lie past the mark.
    for (uint32_t pid = 2; page::PageOffset(pid) + page::kPageSize <= img.size(); pid++) {
      const uint8_t* p = img.data() + page::PageOffset(pid);
      types[p[0]]++;
      // Byte 20 of an index page is the type of its index, and byte 28 is 0 for an internal node.
      if (p[0] == page::kPageTypeIndexNode && p[20] == page::kIndexSecondaryBTree && p[28] == 0) internalNode = true;
    }
    for (uint8_t t : {page::kPageTypeTableDirectory, page::kPageTypeData, page::kPageTypeTableHeap,
                      page::kPageTypeIndexCatalogue, page::kPageTypeIndexNode, page::kPageTypeHeap}) {
      EXPECT_GT(types[t], 0) << "no page of type " << int{t};
    }
    EXPECT_EQ(internalNode, c.twoLevels);
    // Tells the images apart by address. The log pages are asked of the two that died around a
    // commit, as the closed ones need not have any.
    if (&img == &imgs.midCommit || &img == &imgs.afterCommit) {
      EXPECT_GT(types[page::kPageTypeWal], 0) << "no log page";
    }

    env::MemEnv env;
    env.SetContents("db", img);
    core::CheckReport r;
    ASSERT_TRUE(core::CheckFile(&env, "db", &r).ok());
    for (const auto& p : r.problems) ADD_FAILURE() << "page " << p.page << ": " << p.message;
    EXPECT_EQ(r.pendingLog, c.namesLog);
    EXPECT_GT(r.pages.free, 0u);
    std::map<std::string, const core::TableReport*> tables;
    for (const auto& t : r.tables) tables[t.name] = &t;
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_TRUE(tables.at("gone")->dropped);
    // Table t gets six fields, one at a time, so it has well over two schema versions.
    EXPECT_GT(tables.at("t")->versions.size(), 2u);
    std::set<uint8_t> indexTypes;
    for (const auto& [name, t] : tables) {
      for (const auto& ix : t->indexes) indexTypes.insert(ix.type);
    }
    // Compares the whole set, so a kind of index that is missing and one that was added unnoticed
    // both fail.
    EXPECT_EQ(indexTypes, (std::set<uint8_t>{page::kIndexTime, page::kIndexPrimary, page::kIndexComposeChain,
                                             page::kIndexSecondaryBTree, page::kIndexPrimaryPacked}));
    // The first index of p is its packed primary one. Its 8 rows fit on one data page, and the 64
    // of the larger image need two.
    EXPECT_EQ(tables.at("p")->indexes.front().dataPages, c.twoLevels ? 2u : 1u);

    // Worked through, nothing fails; a read-write open settles a pending log.
    const Exercised ex = Exercise(img, true);
    EXPECT_FALSE(ex.openFailed);
    EXPECT_FALSE(ex.corrupt);
    std::unique_ptr<core::DB> db;
    ASSERT_TRUE(core::DB::Open(&env, "db", &db).ok());
    // Four rows less the deleted row 2 make 3, and the log of midCommit adds row 5. The row
    // committed in afterCommit went into "ts", so it does not count here.
    EXPECT_EQ(db->FindTable("t")->TotalRows(), c.namesLog ? 4u : 3u) << "the logged row is replayed";
    // Fills the same report again, so the pointers in tables must not be used from here on.
    ASSERT_TRUE(core::CheckDatabase(db.get(), &r).ok());
    EXPECT_FALSE(r.Corrupt());
    ASSERT_TRUE(db->Close().ok());
  }
}

}  // namespace
}  // namespace orvn::reliability
