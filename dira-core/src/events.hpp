// The events stream loop: while the computer is linked, the service's server-sent events, the
// printer and job lists at each connection, and reconnection with back-off.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// One complete event of the stream.
struct StreamEvent {
  std::string name{};
  std::string data{};
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// What one chunk of the stream gives: the events it completes, in order, and, when the stream
// broke the parser's limit, why. The events complete before the break still count.
struct ParsedChunk {
  std::vector<StreamEvent> events{};
  std::optional<std::string> broken{};
};

// Cuts the stream into lines and events as they arrive, across chunk boundaries.
class EventStreamParser {
 public:
  // Neither an unfinished line nor the event being assembled may grow past this; a stream that
  // tries is dropped, since no event of the service comes near it.
  static constexpr std::size_t kLimit = 1024 * 1024;

  // Once the stream has broken the limit, nothing more is parsed.
  ParsedChunk feed(std::string_view chunk);

 private:
  void take_line(std::string_view line, std::vector<StreamEvent>& out);

  std::string pending_;
  std::vector<std::string> data_lines_;
  std::size_t data_size_ = 0;
  std::optional<std::string> event_name_;
  std::optional<std::string> broken_;
};

// Stores the connection state and publishes.
void set_connection(Agent& agent, ConnectionState connection);

// The next chunk of a streamed body within the stream's quiet limit.
Task<http::BodyEvent> chunk_timeout(http::Response& response,
                                    Duration limit = std::chrono::seconds(60));

// Runs until the link token is cancelled or the link is forgotten.
Task<> events_loop(std::shared_ptr<Agent> agent, CancellationToken link);

}  // namespace dira::core
