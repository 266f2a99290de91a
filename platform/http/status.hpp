// The reason phrases of HTTP's registered status codes, for the texts we write about an answer
// and the status lines we send ourselves; servers' own phrases never reach us.
#pragma once

#include <string_view>

namespace dira::platform::http {

// "Not Found" for 404; empty for a code without a registered phrase.
std::string_view reason_phrase(int status);

}  // namespace dira::platform::http
