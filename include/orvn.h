// The one header an application includes: the typed layer (record
// descriptions, the typed database, tables and queries) and the engine's
// database handle with its tables, conditions and queries. It and the
// headers in orvn/ are the public interface, and the only headers installed;
// each of those may also be included on its own.
#pragma once

#include "orvn/bytes.h"
#include "orvn/condition.h"
#include "orvn/convert.h"
#include "orvn/db.h"
#include "orvn/describe.h"
#include "orvn/engine_db.h"
#include "orvn/engine_query.h"
#include "orvn/engine_table.h"
#include "orvn/error.h"
#include "orvn/errors.h"
#include "orvn/model.h"
#include "orvn/query.h"
#include "orvn/result.h"
#include "orvn/table.h"
#include "orvn/types.h"
