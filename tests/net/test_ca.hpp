/*
 * Runs the script in a fresh temporary directory on first use and hands out the paths of the files
 * it leaves there.
 */
#pragma once
// A throwaway CA and server certificate made once per test program by scripts/make-test-ca.sh.
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tallyvox::testing {

struct TestCa {
    std::string dir;
    std::string ca() const { return dir + "/ca.pem"; }
    std::string untrusted_ca() const { return dir + "/untrusted-ca.pem"; }
    std::string cert() const { return dir + "/server.pem"; }
    std::string key() const { return dir + "/server-key.pem"; }
};

inline const TestCa& test_ca() {
    // If the setup throws, the static stays uninitialised and the next call tries again.
    static const TestCa ca = [] {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/tallyvox-ca-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        TestCa made{pattern};
        std::string cmd = std::string("bash '") + TALLYVOX_SOURCE_DIR + "/scripts/make-test-ca.sh' '" + made.dir + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-ca.sh failed");
        return made;
    }();
    return ca;
}

}  // namespace tallyvox::testing
