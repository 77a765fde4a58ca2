// Windows implementation of the file layer: CreateFileW with the designed sharing and
// FILE_FLAG_OPEN_REPARSE_POINT (a reparse point is opened as itself, reported as a link and
// refused wherever a file or directory is asked for), by-handle information for kind, size and
// link count, FlushFileBuffers before and MoveFileExW with write-through for durable renames.
//
// A DirectoryHandle holds the directory open with backup semantics, sharing read and write but
// not delete, so the directory cannot be renamed or removed while it is held; its entries are
// opened with NtCreateFile relative to that handle (RootDirectory), and moved with
// FILE_RENAME_INFO naming the target directory's handle, so no path is looked up again.
#include "platform/win32/win32_support.h"

#include <winternl.h>

#include <algorithm>
#include <vector>

#include "platform/file_ops.h"

namespace dorevodar::platform {
namespace {

using win32::lastError;
using win32::ScopedHandle;
using win32::win32Path;

#ifndef FILE_OPEN_FOR_BACKUP_INTENT
// Supplied only when the included headers lack the constant; the entry opens below that may meet a
// directory pass it in NtCreateFile's create options.
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#endif

// What refusing a link reports: "the name of the file cannot be resolved by the system".
constexpr SystemError kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;
// What refusing anything but a plain file reports.
constexpr SystemError kNotPlainFile = ERROR_INVALID_PARAMETER;  // = invalidArgumentCode()

// Sharing for opens that only inspect or list: they never stop another open from reading, writing,
// renaming or deleting the same entry.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Directory handles may list, traverse and read attributes, and add and delete entries; a
// directory the user may not write is held with the reading rights only.
constexpr DWORD kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                   FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                   SYNCHRONIZE;
// The fallback rights that openDirectory and openDirectoryAt ask for after ERROR_ACCESS_DENIED; a
// handle held with them is marked not writable, so its flushes are skipped.
constexpr DWORD kDirectoryReadAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// NtCreateFile and NtSetInformationFile report NTSTATUS values; mapping them here means every
// function in this layer returns the same Win32 codes that lastError produces.
SystemError fromStatus(NTSTATUS status) {
    return static_cast<SystemError>(::RtlNtStatusToDosError(status));
}

// Fills kind, size and link count from one by-handle query, so the answer describes the entry the
// handle holds and not whatever a path names later. On a failed query the Win32 error is returned
// and out is left untouched.
SystemError statusOfHandle(HANDLE handle, FileStatus& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return lastError();
    // The reparse test comes first: a directory junction carries both the reparse and the
    // directory attribute and must be reported as a link.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        out.kind = FileKind::SymbolicLink;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        out.kind = FileKind::Directory;
    else if (::GetFileType(handle) == FILE_TYPE_DISK)
        out.kind = FileKind::Regular;
    else
        out.kind = FileKind::Other;
    // Only plain files report a size; the two 32-bit halves are joined, so high 1 and low 16 give
    // 4294967312 bytes.
    out.size = out.kind == FileKind::Regular
                   ? (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow
                   : 0;
    // Number of names the file has; hardLinkFile adds one.
    out.links = info.nNumberOfLinks;
    return 0;
}

// 0 for a plain file; kLinkRefused for a reparse point, kNotPlainFile for anything else.
SystemError requirePlainFile(HANDLE handle) {
    FileStatus status;
    if (const SystemError error = statusOfHandle(handle, status); error != 0)
        return error;
    // Tested before Regular because statusOfHandle marks every reparse point as SymbolicLink,
    // whatever else it is.
    if (status.kind == FileKind::SymbolicLink)
        return kLinkRefused;
    return status.kind == FileKind::Regular ? 0 : kNotPlainFile;
}

// The directory counterpart of requirePlainFile: 0 for a directory, kLinkRefused for a reparse
// point such as a junction, ERROR_DIRECTORY for a file or anything else.
SystemError requireDirectory(HANDLE handle) {
    FileStatus status;
    if (const SystemError error = statusOfHandle(handle, status); error != 0)
        return error;
    if (status.kind == FileKind::SymbolicLink)
        return kLinkRefused;
    return status.kind == FileKind::Directory ? 0 : ERROR_DIRECTORY;
}

// Flushes a directory's entries. A directory handle without write access, or a file system
// that has nothing to flush for directories, refuses; the entries are then as durable as the
// file system's own journal makes them, which is all Windows offers.
SystemError flushDirectory(HANDLE directory) {
    // FlushFileBuffers on a directory handle writes out the metadata of its entries where the file
    // system supports that.
    if (::FlushFileBuffers(directory))
        return 0;
    const DWORD error = ::GetLastError();
    // These four codes are how the refusals described above come back; any other failure, such as
    // a device error, is passed on to the caller.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
        error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_HANDLE)
        return 0;
    return error;
}

// Opens the directory by path for one flush and closes it on return; FILE_FLAG_BACKUP_SEMANTICS is
// what lets CreateFileW open a directory at all. The path-based operations use it, since they hold
// no directory handle.
SystemError flushDirectoryAt(const std::wstring& path) {
    ScopedHandle directory(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                         kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory.valid()) {
        const DWORD error = ::GetLastError();
        // No write access to the directory: nothing to flush from here. Nor while another open
        // of it does not share writing: CreateDirectoryW holds the new directory so for a moment
        // (under Wine at least), and another thread that has just created a directory inside it
        // must not fail for that.
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? 0 : error;
    }
    return flushDirectory(directory.get());
}

// The names in the open directory, without "." and "..", read from its start.
SystemError listHandle(HANDLE directory, std::vector<std::u16string>& names) {
    // 64 KiB per call; a directory with more entries than fit is read over several calls, each
    // continuing where the previous one stopped.
    std::vector<unsigned char> buffer(64 * 1024);
    // The restart class makes the first call begin at the first entry even if this handle was
    // enumerated before; after that call the continuing class is used.
    FILE_INFO_BY_HANDLE_CLASS infoClass = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(directory, infoClass, buffer.data(),
                                            static_cast<DWORD>(buffer.size()))) {
            const DWORD error = ::GetLastError();
            // The end of the listing shows up as ERROR_NO_MORE_FILES, which is reported as success
            // with the names gathered so far; any other error ends the listing with that error.
            return error == ERROR_NO_MORE_FILES ? 0 : error;
        }
        infoClass = FileIdBothDirectoryInfo;
        std::size_t offset = 0;
        for (;;) {
            const auto* entry =
                reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            // FileNameLength counts bytes and the name has no terminating NUL, so the view takes
            // half the byte count: 12 bytes give a 6-character name.
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                names.push_back(win32::utf16(name));
            // A NextEntryOffset of 0 marks the last entry in this buffer; otherwise it is the byte
            // distance from this entry to the next.
            if (entry->NextEntryOffset == 0)
                break;
            offset += entry->NextEntryOffset;
        }
    }
}

// One component below an open directory: not empty, not "." or "..", and without a separator,
// a NUL or a colon (which would name a stream of the file).
bool isEntryName(std::u16string_view name) {
    // The 32768 bound keeps the name inside a UNICODE_STRING, whose Length is a 16-bit byte count:
    // 32767 units take 65534 bytes and fit, 32768 would take 65536 and wrap to 0.
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(std::u16string_view(u"/\\:\0", 4)) == std::u16string_view::npos &&
           name.size() < 32768;
}

// NtCreateFile relative to `directory`, synchronous I/O, never following a reparse point.
SystemError openRelative(HANDLE directory, std::u16string_view name, ACCESS_MASK access,
                         ULONG share, ULONG disposition, ULONG options, ScopedHandle& out) {
    // text must outlive the NtCreateFile call, because unicodeName only points into it; Length and
    // MaximumLength count bytes, not characters.
    std::wstring text = win32::wide(name);
    UNICODE_STRING unicodeName;
    unicodeName.Buffer = text.data();
    unicodeName.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    unicodeName.MaximumLength = unicodeName.Length;
    OBJECT_ATTRIBUTES attributes;
    // The name is resolved relative to directory and compared without regard to case; an empty
    // name opens directory itself, which list uses to get a second handle to the same directory.
    InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, directory, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // SYNCHRONIZE is added because FILE_SYNCHRONOUS_IO_NONALERT requires it, which keeps ReadFile
    // and WriteFile on these handles blocking; FILE_OPEN_REPARSE_POINT is added here so no caller
    // can leave it out.
    const NTSTATUS status =
        ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                       FILE_ATTRIBUTE_NORMAL, share, disposition,
                       options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    // Negative NTSTATUS values are errors; success and warning values count as success.
    if (status < 0)
        return fromStatus(status);
    // out is changed only on success; on failure it keeps whatever it held before.
    out.reset(handle);
    return 0;
}

// The reading side returned by both openRead methods; it owns the handle, which ScopedHandle
// closes when the object is destroyed.
class Win32ReadHandle final : public ReadHandle {
  public:
    explicit Win32ReadHandle(ScopedHandle handle) : handle_(std::move(handle)) {}

    SystemError read(void* buffer, std::size_t size, std::size_t& got) override {
        got = 0;
        DWORD done = 0;
        // ReadFile takes a DWORD count, so each request is capped at 1 GiB: asking for 5 GiB reads
        // at most 1 GiB and reports that in got. Success with got 0 means the end of the file.
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::ReadFile(handle_.get(), buffer, asked, &done, nullptr))
            return lastError();
        got = done;
        return 0;
    }

    // Size of the file the handle refers to at the moment of the call.
    SystemError size(std::uint64_t& bytes) override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_.get(), &size))
            return lastError();
        bytes = static_cast<std::uint64_t>(size.QuadPart);
        return 0;
    }

    SystemError status(FileStatus& out) override { return statusOfHandle(handle_.get(), out); }

  private:
    ScopedHandle handle_;
};

// The writing side returned by createNew and openWrite; the destructor closes the handle and drops
// any close error, so a caller that needs that error calls close itself.
class Win32WriteHandle final : public WriteHandle {
  public:
    // append: every write goes to the file's current end.
    explicit Win32WriteHandle(ScopedHandle handle, bool append = false)
        : handle_(std::move(handle)), append_(append) {}
    ~Win32WriteHandle() override { close(); }

    // Writes the whole buffer or fails: a large buffer goes in pieces of at most 1 GiB, 2.5 GiB as
    // 1, 1 and 0.5 GiB, each piece continuing after the bytes already written.
    SystemError write(const void* data, std::size_t size) override {
        if (!handle_.valid())
            return ERROR_INVALID_HANDLE;
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0) {
            DWORD done = 0;
            const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
            // An offset of all ones asks for the end of the file at the moment of the write,
            // even when another program appends too.
            OVERLAPPED atEnd{};
            atEnd.Offset = 0xFFFFFFFF;
            atEnd.OffsetHigh = 0xFFFFFFFF;
            // Without append the write goes to the handle's file pointer, which each write
            // advances.
            if (!::WriteFile(handle_.get(), bytes, asked, &done, append_ ? &atEnd : nullptr))
                return lastError();
            // A write that succeeds yet moves no byte would repeat forever, so it is turned into
            // an I/O error.
            if (done == 0)
                return ioErrorCode();
            bytes += done;
            size -= done;
        }
        return 0;
    }

    // FlushFileBuffers returns once the file's written data and metadata have reached the device.
    SystemError sync() override {
        if (!handle_.valid())
            return ERROR_INVALID_HANDLE;
        return ::FlushFileBuffers(handle_.get()) ? 0 : lastError();
    }

    // Releasing before CloseHandle leaves the object without a handle even when closing fails, so
    // a second close, including the destructor's, returns 0 and never closes twice.
    SystemError close() override {
        if (!handle_.valid())
            return 0;
        const BOOL closed = ::CloseHandle(handle_.release());
        return closed ? 0 : lastError();
    }

    SystemError size(std::uint64_t& bytes) override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_.get(), &size))
            return lastError();
        bytes = static_cast<std::uint64_t>(size.QuadPart);
        return 0;
    }

    // Moving the pointer to the start before SetEndOfFile empties the file; later writes without
    // append then begin at offset 0.
    SystemError truncate() override {
        if (!::SetFilePointerEx(handle_.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
            !::SetEndOfFile(handle_.get()))
            return lastError();
        return 0;
    }

    SystemError status(FileStatus& out) override {
        if (!handle_.valid())
            return ERROR_INVALID_HANDLE;
        return statusOfHandle(handle_.get(), out);
    }

  private:
    ScopedHandle handle_;
    // Fixed at construction; openWrite sets it only for WriteMode::Append.
    bool append_;
};

// The path an open file or directory has now, in the "\\?\" form, without a trailing
// separator.
SystemError finalPathOf(HANDLE handle, std::wstring& out) {
    // Starts with MAX_PATH units and grows to what the call asks for: when the buffer is too small
    // the returned length counts the terminating NUL, when it fits it does not, so length < size
    // means success.
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(),
                                                         static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return lastError();
        // A 300-unit path first returns 301 with the 260-unit buffer; the buffer becomes 301 units
        // and the second call returns 300.
        if (length < buffer.size()) {
            buffer.resize(length);
            // A volume root comes back as "\\?\C:\"; dropping the trailing separator lets
            // replaceFile append "\" and a name without doubling it.
            while (!buffer.empty() && buffer.back() == L'\\')
                buffer.pop_back();
            out = std::move(buffer);
            return 0;
        }
        buffer.resize(length);
    }
    // Four attempts allow for a path that grows between calls; past that it counts as too long.
    return ERROR_FILENAME_EXCED_RANGE;
}

// A held directory whose entries are all reached relative to handle_; writable_ records whether
// the write rights were granted, and only then do the operations flush the directory after
// changing its entries.
class Win32DirectoryHandle final : public DirectoryHandle {
  public:
    Win32DirectoryHandle(ScopedHandle handle, bool writable)
        : handle_(std::move(handle)), writable_(writable) {}

    // Stats one entry without following it, so a link is reported as SymbolicLink;
    // FILE_OPEN_FOR_BACKUP_INTENT lets the same open reach a directory.
    SystemError status(std::u16string_view name, FileStatus& out) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        if (const SystemError error = openRelative(handle_.get(), name, FILE_READ_ATTRIBUTES,
                                                   kShareAll, FILE_OPEN,
                                                   FILE_OPEN_FOR_BACKUP_INTENT, entry);
            error != 0)
            return error;
        return statusOfHandle(entry.get(), out);
    }

    // Shares only reading, so the open fails while another handle writes the file and no writer
    // can open it while this handle is held. FILE_NON_DIRECTORY_FILE refuses a directory at the
    // open; requirePlainFile then refuses links and devices.
    SystemError openRead(std::u16string_view name, std::unique_ptr<ReadHandle>& out) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        if (const SystemError error =
                openRelative(handle_.get(), name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, entry);
            error != 0)
            return error;
        if (const SystemError error = requirePlainFile(entry.get()); error != 0)
            return error;
        out = std::make_unique<Win32ReadHandle>(std::move(entry));
        return 0;
    }

    // FILE_CREATE fails when the name exists, whatever it names, so no existing entry or link is
    // opened here; the new file is opened unshared. The program flag is not used here.
    SystemError createNew(std::u16string_view name, bool /*program*/,
                          std::unique_ptr<WriteHandle>& out) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        if (const SystemError error = openRelative(handle_.get(), name, GENERIC_WRITE, 0,
                                                   FILE_CREATE, FILE_NON_DIRECTORY_FILE, entry);
            error != 0)
            return error;
        out = std::make_unique<Win32WriteHandle>(std::move(entry));
        return 0;
    }

    // Renames a plain file into target, replacing an existing entry of that name. Both directories
    // must be Win32DirectoryHandle, because the rename names target's handle; any other kind is
    // refused with ERROR_INVALID_PARAMETER.
    SystemError moveTo(std::u16string_view from, DirectoryHandle& target,
                       std::u16string_view to) override {
        if (!isEntryName(from) || !isEntryName(to))
            return invalidArgumentCode();
        auto* targetDirectory = dynamic_cast<Win32DirectoryHandle*>(&target);
        if (targetDirectory == nullptr)
            return ERROR_INVALID_PARAMETER;
        ScopedHandle file;
        // DELETE access is what renaming the file needs; writing is not shared, so nobody else
        // writes the file while it moves.
        if (const SystemError error =
                openRelative(handle_.get(), from, GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE, file);
            error != 0)
            return error;
        if (const SystemError error = requirePlainFile(file.get()); error != 0)
            return error;
        // A replaced file's attributes stay with the name, as ReplaceFileW would keep them.
        FileStatus replacedStatus;
        ScopedHandle replaced;
        // Only a plain file found under the target name passes its attributes on; a failed open or
        // stat just skips this step.
        if (openRelative(targetDirectory->handle_.get(), to, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_OPEN, FILE_NON_DIRECTORY_FILE, replaced) == 0 &&
            statusOfHandle(replaced.get(), replacedStatus) == 0 &&
            replacedStatus.kind == FileKind::Regular) {
            FILE_BASIC_INFO basic{};
            if (::GetFileInformationByHandleEx(replaced.get(), FileBasicInfo, &basic,
                                               sizeof basic)) {
                FILE_BASIC_INFO mine{};
                // Read-only is dropped so the moved file stays writable; when nothing else is
                // left, FILE_ATTRIBUTE_NORMAL is set because 0 would mean no change. Hidden with
                // read-only becomes hidden, read-only alone becomes normal. The zero time fields
                // leave the file's times as they are.
                mine.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY)
                                          ? (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY)
                                          : FILE_ATTRIBUTE_NORMAL;
                ::SetFileInformationByHandle(file.get(), FileBasicInfo, &mine, sizeof mine);
            }
        }
        // The replaced file is closed before the rename, so this process holds no open of the name
        // being replaced.
        replaced.reset();
        // The file's data goes to the disk before the new name points at it.
        if (!::FlushFileBuffers(file.get()))
            return lastError();

        // FILE_RENAME_INFO with the target directory's handle as RootDirectory, handed to the
        // system as it is: NtSetInformationFile takes the name relative to that handle.
        // (SetFileInformationByHandle passes it on unchanged on Windows; Wine's version turns
        // the name into a path of the current directory first.)
        const std::wstring name = win32::wide(to);
        // sizeof(FILE_RENAME_INFO) already holds one character of FileName, so the buffer has one
        // spare unit; FileNameLength, not a NUL, gives the length, 10 bytes for "b.txt".
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        // Lets the rename overwrite an existing file under the target name.
        rename->ReplaceIfExists = TRUE;
        rename->RootDirectory = targetDirectory->handle_.get();
        rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
        std::copy(name.begin(), name.end(), rename->FileName);
        IO_STATUS_BLOCK io{};
        const NTSTATUS renamed =
            ::NtSetInformationFile(file.get(), &io, rename, static_cast<ULONG>(buffer.size()),
                                   static_cast<FILE_INFORMATION_CLASS>(10) /* FileRenameInformation */);
        if (renamed < 0)
            return fromStatus(renamed);
        // After the file is closed, the target directory is flushed for the new name and, when the
        // source directory is a different one, that one too for the name removed from it.
        file.reset();
        if (const SystemError error = targetDirectory->flush(); error != 0)
            return error;
        return targetDirectory == this ? 0 : flush();
    }

    // Like moveTo, but through ReplaceFileW when the target name already holds a plain file; a
    // link or a directory under the target name is refused rather than replaced.
    SystemError replaceFile(std::u16string_view from, DirectoryHandle& target,
                            std::u16string_view to) override {
        if (!isEntryName(from) || !isEntryName(to))
            return invalidArgumentCode();
        auto* targetDirectory = dynamic_cast<Win32DirectoryHandle*>(&target);
        if (targetDirectory == nullptr)
            return ERROR_INVALID_PARAMETER;
        {
            // Nothing to replace: a plain move puts the file there.
            ScopedHandle replaced;
            const SystemError error =
                openRelative(targetDirectory->handle_.get(), to, FILE_READ_ATTRIBUTES, kShareAll,
                             FILE_OPEN, 0, replaced);
            // A target name that does not exist turns the call into moveTo, which creates it.
            if (isNotFound(error))
                return moveTo(from, target, to);
            if (error != 0)
                return error;
            if (const SystemError check = requirePlainFile(replaced.get()); check != 0)
                return check;
        }
        {
            // The replacement must be a plain file, and its data on the disk before its name is.
            ScopedHandle file;
            // Opened sharing only reading and closed at the end of this block, before ReplaceFileW
            // opens the same file by its path.
            if (const SystemError error =
                    openRelative(handle_.get(), from, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, file);
                error != 0)
                return error;
            if (const SystemError error = requirePlainFile(file.get()); error != 0)
                return error;
            if (!::FlushFileBuffers(file.get()))
                return lastError();
        }
        // ReplaceFileW takes paths: those of the held directories, which cannot be renamed or
        // removed while they are held, so the names lead to the entries just checked.
        std::wstring fromDirectory;
        std::wstring toDirectory;
        // Final paths of the two held directory handles; either call may fail, for instance with
        // ERROR_FILENAME_EXCED_RANGE for a very deep directory.
        if (const SystemError error = finalPathOf(handle_.get(), fromDirectory); error != 0)
            return error;
        if (const SystemError error = finalPathOf(targetDirectory->handle_.get(), toDirectory);
            error != 0)
            return error;
        const std::wstring replacement = fromDirectory + L"\\" + win32::wide(from);
        const std::wstring replacedPath = toDirectory + L"\\" + win32::wide(to);
        // With no backup name and no flags, ReplaceFileW puts the replacement under the replaced
        // file's name; a failure returns its last error unchanged.
        if (!::ReplaceFileW(replacedPath.c_str(), replacement.c_str(), nullptr, 0, nullptr,
                            nullptr))
            return lastError();
        // The same flushing order as moveTo: the target directory first, then this one when they
        // differ.
        if (const SystemError error = targetDirectory->flush(); error != 0)
            return error;
        return targetDirectory == this ? 0 : flush();
    }

    // The entry is opened without following it, so a link is removed as itself;
    // FILE_NON_DIRECTORY_FILE refuses directories, and full sharing lets the delete be marked
    // while others still hold the file open.
    SystemError removeFile(std::u16string_view name) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        if (const SystemError error =
                openRelative(handle_.get(), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                             FILE_OPEN, FILE_NON_DIRECTORY_FILE, entry);
            error != 0)
            return error;
        return deleteOpened(entry);
    }

    // Creates exactly one level and fails on an existing name; the new directory's handle is
    // closed at once and this directory flushed so the new entry reaches the disk.
    SystemError createDirectory(std::u16string_view name) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        if (const SystemError error =
                openRelative(handle_.get(), name, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             FILE_CREATE, FILE_DIRECTORY_FILE, entry);
            error != 0)
            return error;
        entry.reset();
        return flush();
    }

    // requireDirectory refuses a junction, so a link to a directory is never removed here; marking
    // a directory that still has entries for deletion fails.
    SystemError removeDirectory(std::u16string_view name) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        if (const SystemError error =
                openRelative(handle_.get(), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                             FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, entry);
            error != 0)
            return error;
        if (const SystemError error = requireDirectory(entry.get()); error != 0)
            return error;
        return deleteOpened(entry);
    }

    // Asks for the full directory rights first and, only on ERROR_ACCESS_DENIED, for the reading
    // rights; the returned handle records which set was granted.
    SystemError openDirectory(std::u16string_view name,
                              std::unique_ptr<DirectoryHandle>& out) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        bool writable = true;
        SystemError error = openRelative(handle_.get(), name, kDirectoryAccess,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                         FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, entry);
        if (error == ERROR_ACCESS_DENIED) {
            writable = false;
            error = openRelative(handle_.get(), name, kDirectoryReadAccess,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, entry);
        }
        if (error != 0)
            return error;
        if (const SystemError check = requireDirectory(entry.get()); check != 0)
            return check;
        out = std::make_unique<Win32DirectoryHandle>(std::move(entry), writable);
        return 0;
    }

    // names is cleared first; after a failure it holds the names read before the error, if any.
    SystemError list(std::vector<std::u16string>& names) override {
        names.clear();
        // The enumeration position belongs to the handle: a listing gets a handle of its own.
        ScopedHandle own;
        if (const SystemError error = openRelative(
                handle_.get(), u"", FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN,
                FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, own);
            error != 0)
            return error;
        return listHandle(own.get(), names);
    }

    // FILE_OPEN_IF opens the lock file or creates it when missing; ownership passes from the
    // ScopedHandle to out as a plain number, so the lock lasts until out is closed.
    SystemError openExclusiveLock(std::u16string_view name, OwnedHandle& out) override {
        if (!isEntryName(name))
            return invalidArgumentCode();
        ScopedHandle entry;
        // No sharing at all: while this handle (or a copy a child inherited) is open, every
        // other open of the file fails with a sharing violation.
        if (const SystemError error =
                openRelative(handle_.get(), name, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN_IF,
                             FILE_NON_DIRECTORY_FILE, entry);
            error != 0)
            return error;
        if (const SystemError error = requirePlainFile(entry.get()); error != 0)
            return error;
        out.reset(win32::toNumber(entry.release()));
        return 0;
    }

  private:
    // A directory held with reading rights only is not flushed, and the skipped flush reports
    // success.
    SystemError flush() { return writable_ ? flushDirectory(handle_.get()) : 0; }

    // Marks the open entry for deletion; the name goes when the last handle closes, which for this
    // process is the reset below, and this directory is then flushed. While another process still
    // holds the file open, the name stays until that handle closes too.
    SystemError deleteOpened(ScopedHandle& entry) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        if (!::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                          sizeof disposition))
            return lastError();
        entry.reset();
        return flush();
    }

    ScopedHandle handle_;
    bool writable_;
};

// Opens the directory at a native path with backup semantics, sharing read and write (not
// delete), never following a reparse point.
SystemError openDirectoryAt(const std::wstring& path, std::unique_ptr<DirectoryHandle>& out) {
    // The same two-step rights request as openDirectory, by path: full rights first, reading
    // rights after ERROR_ACCESS_DENIED.
    bool writable = true;
    ScopedHandle directory(::CreateFileW(path.c_str(), kDirectoryAccess,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
    // Only access denied leads to the second attempt; a missing path or a sharing violation fails
    // at once.
    if (!directory.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
        writable = false;
        directory.reset(::CreateFileW(path.c_str(), kDirectoryReadAccess,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    }
    if (!directory.valid())
        return lastError();
    // FILE_FLAG_OPEN_REPARSE_POINT makes a junction or directory link open as itself, which
    // requireDirectory then refuses with kLinkRefused.
    if (const SystemError error = requireDirectory(directory.get()); error != 0)
        return error;
    out = std::make_unique<Win32DirectoryHandle>(std::move(directory), writable);
    return 0;
}

// Path-based operations; each call resolves its path anew, unlike the DirectoryHandle methods, and
// a path win32Path rejects yields invalidArgumentCode.
class Win32FileOps final : public FileOps {
  public:
    // Stats by path without following a link, so a link is reported as SymbolicLink; backup
    // semantics let directories open too.
    SystemError status(std::u16string_view path, FileStatus& out) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        ScopedHandle handle(::CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                          nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
        if (!handle.valid())
            return lastError();
        return statusOfHandle(handle.get(), out);
    }

    SystemError openRead(std::u16string_view path, std::unique_ptr<ReadHandle>& out) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        // Unlike the directory-relative openRead this one shares writing as well, so a file
        // another program is writing can still be read.
        ScopedHandle handle(::CreateFileW(
            native->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!handle.valid())
            return lastError();
        if (const SystemError error = requirePlainFile(handle.get()); error != 0)
            return error;
        out = std::make_unique<Win32ReadHandle>(std::move(handle));
        return 0;
    }

    SystemError openWrite(std::u16string_view path, WriteMode mode, bool /*program*/,
                          std::unique_ptr<WriteHandle>& out) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        // An existing file is opened first and cut to nothing only once it is known to be a
        // plain file: truncating on open would act on a reparse point before it could be
        // refused.
        ScopedHandle handle(::CreateFileW(native->c_str(), GENERIC_WRITE, 0, nullptr,
                                          mode == WriteMode::CreateNew ? CREATE_NEW : OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
        // The open is unshared; CREATE_NEW fails on an existing name with ERROR_FILE_EXISTS, which
        // becomes alreadyExistsCode so callers compare against that one code.
        if (!handle.valid()) {
            const SystemError error = lastError();
            return error == ERROR_FILE_EXISTS ? alreadyExistsCode() : error;
        }
        if (const SystemError error = requirePlainFile(handle.get()); error != 0)
            return error;
        // A fresh handle's pointer is at 0, so SetEndOfFile there empties the file; every mode
        // other than Truncate keeps an existing file's content.
        if (mode == WriteMode::Truncate && !::SetEndOfFile(handle.get()))
            return lastError();
        // Only Append sends every write to the end; otherwise writes start at offset 0 and
        // overwrite in place.
        out = std::make_unique<Win32WriteHandle>(std::move(handle), mode == WriteMode::Append);
        return 0;
    }

    // Creates the directory at path and any missing ancestors; an existing directory returns 0 at
    // once.
    SystemError createDirectories(std::u16string_view path) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        const DWORD existing = ::GetFileAttributesW(native->c_str());
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY))
            return 0;
        // Missing ancestors, deepest last.
        std::vector<std::wstring> missing;
        // Walks upward until something exists or parentOf returns its own input at a root. With
        // C:\a present and C:\a\b\c asked for, missing holds C:\a\b\c then C:\a\b, and they are
        // created in reverse order.
        for (std::wstring current = *native;;) {
            const DWORD attributes = ::GetFileAttributesW(current.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES)
                break;
            missing.push_back(current);
            const std::wstring parent = win32::parentOf(current);
            if (parent == current)
                break;
            current = parent;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            // ERROR_ALREADY_EXISTS means another creator was first, which is accepted without a
            // flush; the final check still requires a directory at path.
            if (!::CreateDirectoryW(it->c_str(), nullptr)) {
                if (::GetLastError() != ERROR_ALREADY_EXISTS)
                    return lastError();
                continue;
            }
            // The new entry must survive a power cut before anything inside it is relied on.
            if (const SystemError error = flushDirectoryAt(win32::parentOf(*it)); error != 0)
                return error;
        }
        // The result depends on what stands at path in the end: a file already there gives
        // ERROR_DIRECTORY, and a file at an ancestor makes CreateDirectoryW fail at that level.
        const DWORD attributes = ::GetFileAttributesW(native->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return lastError();
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
    }

    // DeleteFileW and RemoveDirectoryW act on the path directly, without the plain-file or link
    // checks of the handle-based versions.
    SystemError removeFile(std::u16string_view path) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        return ::DeleteFileW(native->c_str()) ? 0 : lastError();
    }

    SystemError removeDirectory(std::u16string_view path) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        return ::RemoveDirectoryW(native->c_str()) ? 0 : lastError();
    }

    // The directory itself is opened without following a link, so a junction is refused instead of
    // listed.
    SystemError list(std::u16string_view path, std::vector<std::u16string>& names) override {
        names.clear();
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        ScopedHandle directory(::CreateFileW(
            native->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
            nullptr));
        if (!directory.valid())
            return lastError();
        if (const SystemError error = requireDirectory(directory.get()); error != 0)
            return error;
        return listHandle(directory.get(), names);
    }

    // Moves a plain file by path, replacing any existing file at to. The source is checked and
    // flushed through its own handle, which the block closes before MoveFileExW so this process
    // holds no open of it during the move.
    SystemError rename(std::u16string_view from, std::u16string_view to) override {
        const auto nativeFrom = win32Path(from);
        const auto nativeTo = win32Path(to);
        if (!nativeFrom || !nativeTo)
            return invalidArgumentCode();
        {
            ScopedHandle file(::CreateFileW(nativeFrom->c_str(), GENERIC_READ | GENERIC_WRITE,
                                            kShareAll, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!file.valid())
                return lastError();
            if (const SystemError error = requirePlainFile(file.get()); error != 0)
                return error;
            if (!::FlushFileBuffers(file.get()))
                return lastError();
        }
        // Write-through: the call returns only once the move is on the disk.
        if (!::MoveFileExW(nativeFrom->c_str(), nativeTo->c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return lastError();
        // After the move only the destination's directory is flushed.
        return flushDirectoryAt(win32::parentOf(*nativeTo));
    }

    // Flushes the directory at path; a directory the caller may not write, or one briefly held
    // unshared, counts as success.
    SystemError syncDirectory(std::u16string_view path) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        return flushDirectoryAt(*native);
    }

    SystemError openDirectory(std::u16string_view path,
                              std::unique_ptr<DirectoryHandle>& out) override {
        const auto native = win32Path(path);
        if (!native)
            return invalidArgumentCode();
        return openDirectoryAt(*native, out);
    }
};

}  // namespace

// Gives the plain file at existing the second name newPath; links and directories are refused
// first, through a handle that only reads attributes and is closed before the link is made.
SystemError hardLinkFile(std::u16string_view existing, std::u16string_view newPath) {
    const auto nativeFrom = win32Path(existing);
    const auto nativeTo = win32Path(newPath);
    if (!nativeFrom || !nativeTo)
        return invalidArgumentCode();
    {
        ScopedHandle file(::CreateFileW(nativeFrom->c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
        if (!file.valid())
            return lastError();
        if (const SystemError error = requirePlainFile(file.get()); error != 0)
            return error;
    }
    // CreateHardLinkW takes the new name first and the existing file second.
    if (!::CreateHardLinkW(nativeTo->c_str(), nativeFrom->c_str(), nullptr))
        return lastError();
    return flushDirectoryAt(win32::parentOf(*nativeTo));
}

// One shared instance, built on first use; C++ runs that construction once even with several
// threads, and Win32FileOps holds no state of its own.
FileOps& systemFileOps() {
    static Win32FileOps instance;
    return instance;
}

// What write reports when WriteFile succeeds without writing a byte.
SystemError ioErrorCode() {
    return ERROR_IO_DEVICE;
}

// openWrite maps ERROR_FILE_EXISTS onto this code.
SystemError alreadyExistsCode() {
    return ERROR_ALREADY_EXISTS;
}

// Every name or path check in this file fails with it; it equals kNotPlainFile.
SystemError invalidArgumentCode() {
    return ERROR_INVALID_PARAMETER;
}

// Bytes free to this caller on the volume that holds path. An existing file is replaced by its
// directory; a path that does not exist is passed on as it is.
SystemError availableDiskSpace(std::u16string_view path, std::uint64_t& bytes) {
    auto native = win32Path(path);
    if (!native)
        return invalidArgumentCode();
    const DWORD attributes = ::GetFileAttributesW(native->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        native = win32::parentOf(*native);
    // GetDiskFreeSpaceExW is given a directory ending in a separator: "\\?\C:\data\file.txt"
    // becomes "\\?\C:\data\".
    if (native->back() != L'\\')
        *native += L'\\';
    // The bytes free to this caller: quotas included.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(native->c_str(), &available, nullptr, nullptr))
        return lastError();
    bytes = available.QuadPart;
    return 0;
}

// Like status but following links, so a link reports its target's kind and size; a link whose
// target is gone fails at the open.
SystemError linkTargetStatus(std::u16string_view path, FileStatus& out) {
    const auto native = win32Path(path);
    if (!native)
        return invalidArgumentCode();
    // Without FILE_FLAG_OPEN_REPARSE_POINT the system follows links to their target.
    ScopedHandle handle(::CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid())
        return lastError();
    return statusOfHandle(handle.get(), out);
}

// True for the codes another open or lock produces, such as the sharing violation a second open of
// a file held by openExclusiveLock gets. ERROR_ACCESS_DENIED is included, so a real permission
// refusal also counts as busy.
bool isBusyError(SystemError error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

// Stats a handle passed around as a number, converting it back to a HANDLE first.
SystemError handleFileStatus(HandleNumber handle, FileStatus& out) {
    return statusOfHandle(win32::toHandle(handle), out);
}

// The same growing retry as finalPathOf for a handle passed as a number; unlike finalPathOf, the
// result keeps any trailing separator and is returned as UTF-16.
SystemError handleFinalPath(HandleNumber handle, std::u16string& out) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            win32::toHandle(handle), buffer.data(), static_cast<DWORD>(buffer.size()),
            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return lastError();
        if (length < buffer.size()) {
            buffer.resize(length);
            out = win32::utf16(buffer);
            return 0;
        }
        buffer.resize(length);
    }
    return ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace dorevodar::platform
