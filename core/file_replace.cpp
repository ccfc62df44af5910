/*
 * Builds the new content in a temporary file and swaps it in with a single rename, so a reader
 * opening the target gets either the old content or the new. Links are resolved first, because a
 * rename onto a symlink would replace the link itself. The temporary sits in the resolved file's
 * own folder, since rename cannot cross filesystems. Mode, flush and rename run only while no
 * error is recorded, and a failure after creation removes the temporary.
 */
#include "core/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace tallyvox {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// Follows a chain of symlinks to the path that finally names the file (which may not exist yet).
std::error_code resolve_links(fs::path& path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return {};
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return ec;
        // A relative link is read from the folder that holds it: /a/link naming b/c leads to
        // /a/b/c.
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

std::error_code write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A write may take only part of the text: after 4096 of 10000 bytes the loop goes on with
        // 5904.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Opens a fresh file in `dir`; mode 0666 lets the umask decide, as for any new file.
int create_temporary(const fs::path& dir, const fs::path& name, fs::path& temp, std::error_code& ec) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = dir / ("." + name.string() + ".tmp." + std::to_string(::getpid()) + "." +
                      std::to_string(counter.fetch_add(1)));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    ec = last_error();
    return -1;
}

void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::error_code replace_file(const fs::path& path, std::string_view text) {
    fs::path target = path;
    if (auto ec = resolve_links(target)) return ec;
    fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

    struct stat old {};
    bool had_old = ::stat(target.c_str(), &old) == 0;

    std::error_code ec;
    fs::path temp;
    int fd = create_temporary(dir, target.filename(), temp, ec);
    if (fd < 0) return ec;

    ec = write_all(fd, text);
    if (!ec && had_old && ::fchmod(fd, old.st_mode & 07777) != 0) ec = last_error();
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    // The descriptor is closed even after an error, and the earlier error is the one kept.
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
    if (ec) {
        ::unlink(temp.c_str());
        return ec;
    }
    // The rename has already happened, so a failed folder sync is not reported.
    sync_folder(dir);
    return {};
}

}  // namespace tallyvox
