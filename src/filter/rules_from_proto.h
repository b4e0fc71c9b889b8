// The control protocol's access rules as filter rules.
#pragma once

#include <vector>

#include "base/error.h"
#include "filter/rule.h"
#include "tavrin/v1/types.pb.h"

namespace tavrin::filter {

// One rule per message, in order. A destination listed several times counts once, with all of
// its port ranges; prefixes keep their host bits; ranges are cut to the ports that exist (one
// that starts beyond 65535 is dropped).
// Any text that is not a prefix fails the whole conversion.
Result<std::vector<FilterRule>> RulesFromProto(const google::protobuf::RepeatedPtrField<v1::FilterRule>& rules);

}  // namespace tavrin::filter
