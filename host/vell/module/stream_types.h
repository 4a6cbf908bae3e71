// The registrations of the stream classes, for the module's import.
#pragma once

#include "vell/records.h"

namespace vellstreams {

const Ve::ClassList& StreamClasses();

}  // namespace vellstreams
