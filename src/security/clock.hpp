#pragma once

#include <functional>

#include "base/timetext.hpp"

namespace tessaline::security {

// Source of the current time; tests move it by hand.
using NowFunc = std::function<base::TimePoint()>;

}  // namespace tessaline::security
