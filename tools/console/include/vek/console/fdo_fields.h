// The device context (FDO_DATA) described for the `fdo` command.
#pragma once

#include "vek/console/fields.h"

namespace vek::console {

const TypeInfo& fdoDataType();

}  // namespace vek::console
