// ConsoleSink: prints each record as one formatted line on standard output or standard error.
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include "log/sinks/velm_log_base_sink.hpp"

namespace Velmora::Log {

class ConsoleSink : public BaseSink {
  public:
    explicit ConsoleSink(bool useStderrUnbuff = false) : mIsStderr(useStderrUnbuff) {}

    bool sink(const RuntimeTrace& trace) override {
        return mIsStderr ? stderr_sink_(trace) : stdout_sink_(trace);
    }

  private:
    // An unbound sink has no formatter; it drops the record rather than guessing a format.
    bool write_line_(std::ostream& out, const RuntimeTrace& trace) {
        std::shared_ptr<LoggerMeta> meta = get_logger_meta().lock();
        if (!meta) {
            return false;
        }
        std::shared_ptr<BaseFormatter> formatter = meta->get_formatter();
        const std::string line = formatter->format(trace);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));  // one insertion
        return true;
    }

    bool stdout_sink_(const RuntimeTrace& trace) {
        if (!write_line_(std::cout, trace)) {
            return false;
        }
        if (trace.is_flush_needed()) {
            std::cout.flush();
        }
        return true;
    }

    bool stderr_sink_(const RuntimeTrace& trace) { return write_line_(std::cerr, trace); }

    bool mIsStderr;
};

}  // namespace Velmora::Log
