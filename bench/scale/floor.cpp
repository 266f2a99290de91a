/*
 * Drives one libcurl easy handle per printer through a single multi handle, all on one background
 * thread. The constructor makes the multi handle and starts the thread. run() then adds each
 * handle when its poll falls due, counts finished transfers in the atomic counters and waits for
 * the next due time or network activity. The destructor stops and joins the thread before it frees
 * the multi handle.
 */
#include "bench/scale/floor.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

namespace dira::bench {

namespace {

// Claims every byte as taken; a smaller count would make libcurl abort the transfer with a write
// error.
size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

struct Poll {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::chrono::steady_clock::time_point due{};
  bool running = false;
};

}  // namespace

FloorPoller::FloorPoller(const std::vector<FarmPrinter>& printers, std::chrono::milliseconds every,
                         bool keep_connections) {
  multi_ = curl_multi_init();
  thread_ = std::thread(
      [this, printers, every, keep_connections] { run(printers, every, keep_connections); });
}

FloorPoller::~FloorPoller() {
  // Set before the wakeup, so that the roused thread finds it and leaves its loop.
  stopping_ = true;
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void FloorPoller::run(std::vector<FarmPrinter> printers, std::chrono::milliseconds every,
                      bool keep_connections) {
  auto* multi = static_cast<CURLM*>(multi_);
  // Room for a connection to every printer, so that kept connections are really kept.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(printers.size() + 8));
  const auto start = std::chrono::steady_clock::now();
  // Sized once and never grown, since each handle keeps a pointer to its element.
  std::vector<Poll> polls(printers.size());
  for (std::size_t i = 0; i < printers.size(); ++i) {
    Poll& poll = polls[i];
    poll.easy = curl_easy_init();
    curl_easy_setopt(poll.easy, CURLOPT_URL, printers[i].status_url.c_str());
    curl_easy_setopt(poll.easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(poll.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(poll.easy, CURLOPT_PRIVATE, &poll);
    if (!keep_connections) curl_easy_setopt(poll.easy, CURLOPT_FORBID_REUSE, 1L);
    if (printers[i].octoprint) {
      poll.headers =
          curl_slist_append(nullptr, fmt::format("X-Api-Key: {}", kOctoPrintKey).c_str());
      curl_easy_setopt(poll.easy, CURLOPT_HTTPHEADER, poll.headers);
    }
    // With 50 printers and a 5 s period, printer 10 is first due 5000 ms * 10 / 50 = 1 s after the
    // start.
    poll.due = start + every * static_cast<long>(i) / static_cast<long>(printers.size());
  }

  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + every;
    for (Poll& poll : polls) {
      if (poll.running) continue;
      if (poll.due <= now) {
        curl_multi_add_handle(multi, poll.easy);
        poll.running = true;
        // Stepped from the due time, not from now, so that delays don't add up as drift.
        poll.due += every;
      }
      next = std::min(next, poll.due);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Poll* poll = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &poll);
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (msg->data.result == CURLE_OK && status == 200) {
        ++answers_;
      } else {
        ++failures_;
      }
      // Removal invalidates the message, so its result is read first; it also lets the handle be
      // added again.
      curl_multi_remove_handle(multi, msg->easy_handle);
      poll->running = false;
    }
    // Rounded up: a wait cut short to nothing would spin until the next poll is due.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long>(wait.count(), 0, 1000)),
                    nullptr);
  }
  for (Poll& poll : polls) {
    if (poll.running) curl_multi_remove_handle(multi, poll.easy);
    curl_easy_cleanup(poll.easy);
    // Freed after the handle, because libcurl uses the header list without copying it.
    curl_slist_free_all(poll.headers);
  }
}

}  // namespace dira::bench
