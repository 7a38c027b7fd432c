// spdlog's out-of-line code, compiled once here rather than loaded from
// libspdlog.so at every start (see CMakeLists.txt). SPDLOG_COMPILED_LIB keeps
// these definitions out of every other translation unit. Only the logger and
// the sink base the log module builds on are here: ovrin keeps its own
// loggers and writes through its own sink, never spdlog's registry, default
// logger or ready-made sinks.

#include <mutex>
#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>

template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
template class SPDLOG_API spdlog::sinks::base_sink<spdlog::details::null_mutex>;
