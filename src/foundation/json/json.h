// The JSON toolkit in one include: Writer, field tables, Marshal/Unmarshal,
// Parse, Decode, MakeAny. See the individual headers for the rules.
#pragma once

#include "foundation/json/any.h"
#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/json/errors.h"
#include "foundation/json/fields.h"
#include "foundation/json/input_limits.h"
#include "foundation/json/parse.h"
#include "foundation/json/writer.h"
#include "foundation/value/value.h"
