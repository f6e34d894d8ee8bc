// Every kind of query condition and its constructor.
#pragma once

#include "DB/core/AndCondition.h"
#include "DB/core/Condition.h"
#include "DB/core/EqCondition.h"
#include "DB/core/GeCondition.h"
#include "DB/core/GtCondition.h"
#include "DB/core/LeCondition.h"
#include "DB/core/LikeCondition.h"
#include "DB/core/LtCondition.h"
#include "DB/core/NotCondition.h"
