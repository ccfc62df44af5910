#pragma once
// Runs this very test binary again in a child process, restricted to one test and with an
// environment of our choosing, for behaviour fixed once per process (the debug switch).
#include <map>
#include <optional>
#include <string>

namespace tallyvox::testing {

struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// `env` entries with no value are removed from the child's environment; the others are set.
// Child-only tests are named DISABLED_* so that a plain run skips them; the child runs them.
// The child also gets TALLYVOX_TEST_CHILD=1 so that a child-only test knows it may run.
ChildResult run_self(const std::string& gtest_filter, const std::map<std::string, std::optional<std::string>>& env);

// True in the child started by run_self.
bool in_child();

}  // namespace tallyvox::testing
