/*
 * Writes a file whole or not at all. Create follows the target's symbolic links and opens a new,
 * randomly named hidden file in the folder of the resolved target. WriteAt fills that file at any
 * offsets and keeps the first failure. Commit closes the file and renames it over the target.
 * Discard, which the destructor also runs, closes and unlinks whatever was not committed. Every
 * method holds the one mutex, so a write that races a Discard or Commit finds the descriptor
 * already at -1 and fails with EBADF.
 */
#include "Q7PlatformWholeFile_Posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

namespace Q7::Platform
{

namespace
{

// The longest chain of symbolic links followed, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;

// Closes a descriptor: 0, or the errno of the close.
int CloseDescriptor(int fd) noexcept
{
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace

WholeFile_Posix::~WholeFile_Posix()
{
    Discard();
}

int WholeFile_Posix::Create(const std::filesystem::path& target)
{
    const std::lock_guard lock(m_lock);
    // Refuses while a descriptor or an unremoved file is held. After Commit or Discard both are
    // cleared, so Create may run again.
    if (m_fd >= 0 || !m_temporary.empty())
    {
        return EEXIST;
    }
    m_target = target;
    // The file a symbolic link names is the one replaced, as an open of the
    // path would write it.
    for (int hops = 0;; ++hops)
    {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(m_target, error)))
        {
            break;
        }
        // The check comes before each read, so 40 links are followed and a 41st link returns
        // ELOOP.
        if (hops == kMaxLinkHops)
        {
            return ELOOP;
        }
        const std::filesystem::path link = std::filesystem::read_symlink(m_target, error);
        if (error)
        {
            return error.value();
        }
        // A relative link is resolved against the folder that holds the link. For example, /a/b
        // pointing to c gives /a/c.
        m_target = link.is_absolute() ? link : m_target.parent_path() / link;
    }
    const std::string name = m_target.filename().string();
    if (name.empty() || name == "." || name == "..")
    {
        // An empty path gives ENOENT. A path such as "/a/" (empty file name) or "/a/.." gives
        // EISDIR.
        return m_target.empty() ? ENOENT : EISDIR;
    }
    const std::filesystem::path folder = m_target.parent_path();
    // Each thread has its own generator, seeded once, so names are drawn without sharing state
    // between threads.
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        char suffix[24];
        // ".", 16 hex digits and ".part" make 22 characters, which fit with the terminator in 24.
        std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(random()));
        const std::filesystem::path temporary = folder / ("." + name + suffix);
        // O_EXCL fails on any existing name, including a link. O_NONBLOCK keeps the open from
        // waiting on whatever the name might become.
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
        {
            const int code = errno;
            // A taken name or an interrupted open uses up one of the 100 attempts and draws a new
            // name.
            if (code == EEXIST || code == EINTR)
            {
                continue;
            }
            return code;
        }
        // The descriptor and name are stored before the type check, so a failure below still
        // leaves them for Discard to close and unlink.
        m_fd = fd;
        m_temporary = temporary;
        struct stat status{};
        if (::fstat(fd, &status) != 0)
        {
            return errno;
        }
        return S_ISREG(status.st_mode) ? 0 : EINVAL;
    }
    return EEXIST;
}

int WholeFile_Posix::WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes)
{
    const std::lock_guard lock(m_lock);
    int code = 0;
    // Without a descriptor the loop never runs, and EBADF is returned and kept.
    if (m_fd < 0)
    {
        code = EBADF;
    }
    std::size_t done = 0;
    while (code == 0 && done < bytes.size())
    {
        // pwrite may take only part of the bytes. Each pass resumes at position + done with what
        // remains.
        const ssize_t written = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                                         static_cast<off_t>(position + done));
        if (written < 0)
        {
            code = errno;
            if (code == EINTR)
            {
                // An interrupted write is retried from the same offset.
                code = 0;
            }
            continue;
        }
        if (written == 0)
        {
            code = EIO; // no progress: never wait on a file that takes nothing
            continue;
        }
        done += static_cast<std::size_t>(written);
    }
    // Only the first failure is kept, so later failures do not hide it.
    if (code != 0 && m_writeError == 0)
    {
        m_writeError = code;
    }
    return code;
}

int WholeFile_Posix::WriteError() const
{
    const std::lock_guard lock(m_lock);
    return m_writeError;
}

int WholeFile_Posix::Commit()
{
    int code = 0;
    {
        const std::lock_guard lock(m_lock);
        if (m_fd < 0 || m_temporary.empty())
        {
            return EBADF;
        }
        // A close that fails to flush loses bytes as a short write does.
        code = CloseDescriptor(m_fd);
        // Cleared whatever the close returned, so that Discard does not close it again.
        m_fd = -1;
        if (code == 0)
        {
            // rename replaces the target in one step, so readers see either the old file or the
            // whole new one.
            if (::rename(m_temporary.c_str(), m_target.c_str()) == 0)
            {
                m_temporary.clear();
                return 0;
            }
            code = errno;
        }
    }
    // Runs after the lock is released, because Discard takes the same non-recursive mutex. It
    // unlinks the temporary file after a failed close or rename.
    Discard();
    return code;
}

void WholeFile_Posix::Discard() noexcept
{
    const std::lock_guard lock(m_lock);
    // Each step checks and clears its own field, so repeated calls, or a call after Commit, do
    // nothing.
    if (m_fd >= 0)
    {
        CloseDescriptor(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.empty())
    {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
}

} // namespace Q7::Platform
