#pragma once

namespace tessary {
inline constexpr const char* kAppVersion = "0.1.39";
}
