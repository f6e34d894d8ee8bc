// Tests' access to an engine query's plan, execution steps and settings,
// under the names the query uses: Internals(q).buildScanPlan(),
// Internals(q).forceFullScan = true, ... Only tests include this header.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DB/core/query_plan.h"

namespace orvn::core {

struct QueryTesting {
  // Constness is not kept: tests set up and look into a query.
  explicit QueryTesting(const Query& q)
      : query(const_cast<Query&>(q)),
        whereCond(query.whereCond),
        orderBys(query.orderBys),
        limit(query.limit),
        offset(query.offset),
        forceFullScan(query.forceFullScan) {}

  Query& query;
  ConditionPtr& whereCond;
  std::vector<SortField>& orderBys;
  int64_t& limit;
  int64_t& offset;
  // Ignore every index and read all data pages (for comparing the paths).
  bool& forceFullScan;

  std::optional<scanPlan> buildScanPlan() const { return query.buildScanPlan(); }
  static keyRange condToRange(const ConditionPtr& cond, std::string_view fieldName, types::FieldType ft) {
    return Query::condToRange(cond, fieldName, ft);
  }
  static std::optional<Bytes> encodeIndexKey(const types::AnyValue& value, types::FieldType ft) {
    return Query::encodeIndexKey(value, ft);
  }
  std::string fieldNameFromMeta(const IndexMeta& meta) const { return query.fieldNameFromMeta(meta); }
  types::FieldType fieldTypeFromMeta(const IndexMeta& meta) const { return query.fieldTypeFromMeta(meta); }
  Error indexScan(const scanPlan& plan, const Query::RawRowCallback& callback) const {
    return query.indexScan(plan, callback);
  }
  void sortResults(std::vector<types::Row>& results) const { query.sortResults(results); }
};

inline QueryTesting Internals(const Query& q) { return QueryTesting(q); }

}  // namespace orvn::core
