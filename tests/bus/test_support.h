#pragma once

#include "support/capture_log.h"

namespace zel::bus::testing {

using CapturedLog = zel::testing::CaptureLog;
using zel::testing::Eventually;

}  // namespace zel::bus::testing
