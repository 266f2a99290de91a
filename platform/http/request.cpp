#include <fmt/format.h>

#include <algorithm>

#include "platform/http/http.hpp"
#include "platform/text/ascii.hpp"

namespace dira::platform::http {

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (text::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> all;
  for (const auto& [n, v] : entries_) {
    if (text::iequals_ascii(n, name)) all.push_back(v);
  }
  return all;
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

Request& Request::header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value), false});
  return *this;
}

Request& Request::sensitive_header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value), true});
  return *this;
}

Request& Request::json(std::string body) {
  return this->body(std::move(body), "application/json");
}

Request& Request::body(std::string bytes, std::string content_type) {
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  body_ = std::move(bytes);
  return *this;
}

Request& Request::file_body(std::filesystem::path path, std::string content_type) {
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  body_ = std::move(path);
  return *this;
}

Request& Request::multipart(std::vector<FormPart> parts) {
  body_ = std::move(parts);
  return *this;
}

Request& Request::timeout(Duration limit) {
  timeout_ = limit;
  return *this;
}

Request& Request::fail(std::string reason) {
  if (!build_error_) build_error_ = std::move(reason);
  return *this;
}

bool Request::has_header(std::string_view name) const {
  return std::ranges::any_of(headers_,
                             [&](const Header& h) { return text::iequals_ascii(h.name, name); });
}

std::string Request::describe() const {
  std::string out = fmt::format("{} {}", method_, url_);
  for (const auto& h : headers_) {
    out += fmt::format("\n{}: {}", h.name, h.sensitive ? "<hidden>" : h.value);
  }
  return out;
}

}  // namespace dira::platform::http
