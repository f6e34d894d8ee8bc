// The one header an application includes: the typed layer (record
// descriptions, the typed database, tables and queries) and the engine's
// database handle with its tables, conditions and queries. Every header it
// pulls in is installed along with it.
#pragma once

#include "DB/core/Conditions.h"
#include "DB/core/Table.h"
#include "DB/core/db.h"
#include "DB/core/query.h"
#include "DB/core/util/error.h"
#include "DB/db/db.h"
#include "DB/query/query.h"
#include "DB/table/table.h"
#include "DB/types/describe.h"
#include "DB/types/model.h"
#include "orvn/errors.h"
