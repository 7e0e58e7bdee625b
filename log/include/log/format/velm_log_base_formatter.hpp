// BaseFormatter: turns one record into one complete output line.
#pragma once

#include <string>

#include "log/model/velm_log_runtime_trace.hpp"

namespace Velmora::Log {

class BaseFormatter {
  public:
    virtual ~BaseFormatter() = default;
    virtual std::string format(const RuntimeTrace& trace) const = 0;
};

}  // namespace Velmora::Log
