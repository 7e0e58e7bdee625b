// BaseSink: where a logger's records go; also ties a sink to its logger's metadata.
#pragma once

#include <memory>
#include <utility>

#include "log/model/velm_log_runtime_trace.hpp"
#include "log/velm_log_logger_meta.hpp"

namespace Velmora::Log {

class BaseSink {
  public:
    BaseSink() = default;
    virtual ~BaseSink() = default;
    BaseSink(const BaseSink&) = delete;
    BaseSink& operator=(const BaseSink&) = delete;
    BaseSink(BaseSink&&) = delete;
    BaseSink& operator=(BaseSink&&) = delete;

    // Binds (or rebinds) the sink, then lets it set itself up against the new metadata.
    void bind_logger(std::shared_ptr<LoggerMeta> meta) {
        mMeta = std::move(meta);
        init();
        load_config();
    }

    virtual void load_config() {}

    // Called on the logging thread for every accepted record; true if it was delivered.
    virtual bool sink(const RuntimeTrace& trace) = 0;

  protected:
    virtual void init() {}

    std::weak_ptr<LoggerMeta> get_logger_meta() const { return mMeta; }

  private:
    std::shared_ptr<LoggerMeta> mMeta;
};

}  // namespace Velmora::Log
