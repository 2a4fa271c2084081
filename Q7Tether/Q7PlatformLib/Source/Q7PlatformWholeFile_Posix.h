#pragma once
// A file written whole or not at all: bytes written at their positions into a
// new file beside the target as they arrive, the target replaced by it only
// once every byte is in.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

namespace Q7::Platform
{

/// A new file beside a target path (the file a symbolic link names, when the
/// path is one), created exclusively, without following a link and without
/// blocking, and checked to be a regular file once open: nothing the path is
/// or becomes meanwhile (a fifo, a device, a folder, a link) is ever opened.
/// Bytes go in at their positions (WriteAt); Commit renames the file over the
/// target. Until then the target stays as it was; Discard, or the destructor,
/// removes a file not committed.
///
/// Threads: WriteAt may run on one thread while another calls Discard or
/// Commit (a writer that outlives its download, for instance): the descriptor
/// is used and closed under one lock, so a write after the close fails with
/// EBADF and never reaches another file. Thread-safe.
class WholeFile_Posix
{
public:
    WholeFile_Posix() = default;
    /// Discard.
    ~WholeFile_Posix();
    WholeFile_Posix(const WholeFile_Posix&) = delete;
    WholeFile_Posix& operator=(const WholeFile_Posix&) = delete;

    /// Creates the file for `target` (a UTF-8 path): answers 0, or the errno
    /// why it cannot be (ENOENT for an empty path or a missing folder, EISDIR
    /// for a path that ends in a folder's name, ELOOP for a chain of more than
    /// 40 links, EINVAL when what opened is not a regular file, EEXIST when no
    /// free name was found). Once only. Blocks on the file system.
    int Create(const std::filesystem::path& target);

    /// Writes every byte of `bytes` at `position`: answers 0, or the errno of
    /// the failure, which is also kept (WriteError). Blocks on the file
    /// system.
    int WriteAt(std::uint64_t position, std::span<const std::uint8_t> bytes);

    /// The errno of the first failed WriteAt; 0 when none failed.
    [[nodiscard]] int WriteError() const;

    /// Closes the file and renames it over the target: answers 0, or the
    /// errno of the close or the rename (the file is then removed). Blocks on
    /// the file system.
    int Commit();

    /// Closes and removes the file unless it was committed; nothing more when
    /// it was done before. Never throws.
    void Discard() noexcept;

private:
    mutable std::mutex m_lock; // guards every field below
    std::filesystem::path m_target;
    std::filesystem::path m_temporary; // empty until created, and once removed or committed
    int m_fd = -1;
    int m_writeError = 0;
};

} // namespace Q7::Platform
