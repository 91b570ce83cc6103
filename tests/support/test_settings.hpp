// Settings for an in-process proxy of a test.
#pragma once

#include <string>

#include "base/settings.hpp"

namespace corvane::testing {

/// Settings on a free loopback port with `secret_hex`, the default DC map, no pool and no
/// Cloudflare fallback (so nothing reaches beyond the test's own peers). Tests change fields
/// further as they need, and hand them to what they start (ServerThread, ProxyService::start).
ProxySettings test_settings(const std::string& secret_hex);

/// Expects each field of `settings` that has a fixed default (every one but the secret) to hold
/// it: what a fresh record and a command line without options both promise.
void expect_default_settings(const ProxySettings& settings);

}  // namespace corvane::testing
