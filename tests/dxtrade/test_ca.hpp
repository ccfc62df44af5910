/*
 * Shells out to openssl to make a throwaway CA and a server certificate signed by it, returning
 * the paths in a move-only owner that deletes their folder on destruction; ok must be read before
 * the paths are used.
 */
#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1, made with the
// openssl tool in a fresh temporary folder.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tallyvox::testing {

struct TestCertificates {
    std::string dir, ca_file, cert_file, key_file;
    bool ok = false;

    TestCertificates() = default;
    TestCertificates(const TestCertificates&) = delete;
    // The source's dir is cleared because a non-empty dir is what makes the destructor delete, and
    // two owners would remove the folder twice.
    TestCertificates(TestCertificates&& o) noexcept
        : dir(std::move(o.dir)), ca_file(o.ca_file), cert_file(o.cert_file), key_file(o.key_file), ok(o.ok) {
        o.dir.clear();
    }
    ~TestCertificates() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

inline TestCertificates make_test_certificates() {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/tallyvox-ca-XXXXXX";
    const char* dir = mkdtemp(pattern);
    TestCertificates c;
    if (!dir) return c;
    std::string d = dir;
    // Set before openssl runs, so a failed run's folder is removed too.
    c.dir = d;
    c.ca_file = d + "/ca.pem";
    c.cert_file = d + "/server.pem";
    c.key_file = d + "/server.key";
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=tallyvox test CA' "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext >/dev/null 2>&1";
    // The steps are chained with &&, so status 0 means each one succeeded.
    c.ok = std::system(script.c_str()) == 0 && fs::exists(c.cert_file);
    return c;
}

}  // namespace tallyvox::testing
