#pragma once

// The one check that a secret given to the agent (an API token, a database password, proxy
// credentials) shows nowhere a person or another program can read it: the agent's log, its
// standard streams, its usage screen. End-to-end tests call it on every text the agent wrote.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace qz::testing {

// ExpectNoSecrets fails the test (without stopping it) for every secret found in `text`,
// naming the place (`where`) and the secret's length, never the secret itself.
inline void ExpectNoSecrets(std::string_view where, std::string_view text,
                            std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (!secret.empty() && text.find(secret) != std::string_view::npos) {
      ADD_FAILURE() << std::string(where) << " shows a secret of " << secret.size()
                    << " bytes that was given to the agent";
    }
  }
}

}  // namespace qz::testing
