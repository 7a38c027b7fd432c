#pragma once
// Records what one module logs while it lives, as "LEVEL message" lines
// ("INFO loop: ..."), beside the usual output. Safe for events logged from
// other threads; attach and detach from the test's own thread only.

#include "base/log.hpp"

#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace ovrin::testing {

class LogCapture {
public:
  explicit LogCapture(const std::string& module) : logger_(log::get(module)) {
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it)
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }

private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const char* level = msg.level == spdlog::level::warn   ? "WARN"
                          : msg.level == spdlog::level::info ? "INFO"
                                                             : "OTHER";
      lines_.push_back(std::string(level) + " " +
                       std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
  };

  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

} // namespace ovrin::testing
