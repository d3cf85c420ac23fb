/*
 * The version string that error reports carry and the cache reset compares.
 */
#pragma once

namespace tessary {
inline constexpr const char* APP_VERSION = "0.1.39";
}
