// The JSON value type by name alone, for headers that only pass values on:
// the whole library (base/json.h) goes into the files that build or read
// them, and not into every file that sees a record's declaration.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pg {

using Json = nlohmann::ordered_json;

}  // namespace pg
