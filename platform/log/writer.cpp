/*
 * Builds one text line per event and hands it to a spdlog sink: standard output, a stream or a
 * callback. Logger::write filters the event and joins message and fields into a payload; the sink
 * then has LineFormatter put the time and level in front. The public constructors and to_stdout
 * differ just in the sink they make and share the private constructor, which gives that sink its
 * formatter.
 */
#include "platform/log/writer.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>

namespace dira::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Error leaves the switch by break, so the last return serves it and the function has a result on
// every path.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      break;
  }
  return spdlog::level::err;
}

struct LevelLook {
  std::string_view text;
  std::string_view colour;
};

// The names are padded to five characters so that the messages line up.
LevelLook look(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug:
      return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info:
      return {" INFO", "\x1b[32m"};
    case spdlog::level::warn:
      return {" WARN", "\x1b[33m"};
    default:
      return {"ERROR", "\x1b[31m"};
  }
}

// The whole line is ours; spdlog's pattern language cannot leave out what we never write.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto out = std::back_inserter(dest);
    // Rounds down rather than toward zero, so the remainder lies between 0 and 999999 microseconds
    // and fits the six digits below; 678 microseconds print as .000678.
    auto seconds = floor<std::chrono::seconds>(msg.time);
    auto micros = duration_cast<microseconds>(msg.time - seconds).count();
    std::time_t whole = system_clock::to_time_t(seconds);
    std::tm utc{};
    // gmtime_r fills the local struct, where gmtime would use storage shared between threads. Its
    // years count from 1900 and its months from 0, hence the additions below.
    gmtime_r(&whole, &utc);
    auto level = look(msg.level);

    if (colour_) fmt::format_to(out, "{}", kDim);
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    if (colour_) {
      // The first reset ends the dim time stamp and the second the level's colour, so the message
      // itself is plain.
      fmt::format_to(out, "{} {}{}{} ", kReset, level.colour, level.text, kReset);
    } else {
      fmt::format_to(out, " {} ", level.text);
    }
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(LineSink sink) : sink_(std::move(sink)) {}

 protected:
  // base_sink calls this with its mutex held, which is what hands lines over one at a time. The
  // callback must therefore not log through the same logger, as that mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // The view points into the local buffer, so a callback that keeps the line has to copy it.
    std::string_view text(line.data(), line.size());
    if (text.ends_with('\n')) text.remove_suffix(1);
    // Calling an empty std::function would throw, so without a callback the line is dropped.
    if (sink_) sink_(text);
  }
  void flush_() override {}

 private:
  LineSink sink_;
};

}  // namespace

Logger::Logger(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink, bool colour)
    : filter_(std::move(filter)) {
  sink->set_formatter(std::make_unique<LineFormatter>(colour));
  // Kept out of spdlog's registry: this logger is reached only through ours.
  lines_ = std::make_shared<spdlog::logger>("dira", std::move(sink));
  // spdlog's own default level is info, which would drop trace and debug events that filter_ has
  // let through.
  lines_->set_level(spdlog::level::trace);
}

Logger::Logger(Filter filter, LineSink sink, bool colour)
    : Logger(std::move(filter), std::make_shared<CallbackSink>(std::move(sink)), colour) {}

// The true makes the sink flush the stream after each line.
Logger::Logger(Filter filter, std::ostream& out, bool colour)
    : Logger(std::move(filter), std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true),
             colour) {}

Logger::~Logger() = default;

// Uses new because make_shared could not reach the private constructor.
std::shared_ptr<Logger> Logger::to_stdout(Filter filter, bool colour) {
  // The stdout sink flushes every line, so a line is out before anything that follows it.
  return std::shared_ptr<Logger>(
      new Logger(std::move(filter), std::make_shared<spdlog::sinks::stdout_sink_mt>(), colour));
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) noexcept {
  if (!enabled(level, target)) return;
  try {
    std::string payload(message);
    // Message "done" with the field id of 7 becomes "done id=7"; values are written as they are,
    // without quotes.
    for (const auto& field : fields) {
      payload += ' ';
      payload += field.key;
      payload += '=';
      payload += field.value;
    }
    // Passed as a finished string, not as a format string, so braces in a message or value come
    // out unchanged.
    lines_->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  } catch (...) {
    // Out of memory while building the line: the event is lost rather than the caller disturbed.
  }
}

}  // namespace dira::log
