#pragma once
// A throwaway CA and server certificate for 127.0.0.1/localhost, made once per test program by
// scripts/make-test-ca.sh in a fresh temporary folder, removed when the program ends. The test
// target defines TALLYVOX_SOURCE_DIR.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tallyvox::testing {

struct TestCa {
    explicit TestCa(std::string folder) : dir(std::move(folder)) {}
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string dir;
    std::string ca() const { return dir + "/ca.pem"; }
    std::string untrusted_ca() const { return dir + "/untrusted-ca.pem"; }
    std::string cert() const { return dir + "/server.pem"; }
    std::string key() const { return dir + "/server-key.pem"; }
};

inline const TestCa& test_ca() {
    static const TestCa ca([] {
        char pattern[] = "/tmp/tallyvox-ca-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        std::string dir = pattern;
        std::string cmd = std::string("bash '") + TALLYVOX_SOURCE_DIR + "/scripts/make-test-ca.sh' '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-ca.sh failed");
        return dir;
    }());
    return ca;
}

}  // namespace tallyvox::testing
