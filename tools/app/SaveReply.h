// How the app reads the core's answer to a save: the core answers a change it could not keep
// with {"ok":false,"error":"<reason for a person>"}, so the user is told where they saved.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tools/app/HttpClient.h"

namespace marovek::app {

// Nothing when the core kept the change; otherwise the reason to show: the core's own text, or
// what went wrong on the way (no answer, a status other than 2xx, a refusal without a reason).
std::optional<std::string> saveFailure(const std::optional<HttpReply>& reply);

// What a save's caller hears: nothing when it was kept, else the reason.
using Saved = std::function<void(const std::optional<std::string>& failure)>;

}  // namespace marovek::app
