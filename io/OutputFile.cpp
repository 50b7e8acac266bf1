#include "io/OutputFile.h"
#include "io/OutputFileProbe.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "vgm/Format.h"
#include "vgm/Messages.h"

namespace chipcrush {

namespace {

Error unableToOpen(const std::string& name)
{
    return error<Msg::OutputOpenFailed>(name.c_str());
}
Error writeFailed(const std::string& name)
{
    return error<Msg::OutputWriteFailed>(name.c_str());
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of(platform::pathSeparators());
    if (slash == std::string::npos)
        return ".";
    // The root ("/", "C:\\") and a drive's current folder ("C:") keep their last character.
    const bool keep = slash == 0 || path[slash] == ':' || (slash > 0 && path[slash - 1] == ':');
    return path.substr(0, keep ? slash + 1 : slash);
}

// The last part of `path`: its name in the folder directoryOf() gives.
std::string nameInFolder(const std::string& path)
{
    const std::size_t slash = path.find_last_of(platform::pathSeparators());
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a plain open of `name` would create: through symbolic links
// whose target does not exist yet (the system followed them all to find
// that). Relative link texts count from the link's own directory.
std::optional<std::string> resolveDanglingLinks(const std::string& name)
{
    constexpr int kMaxLinks = 40;  // as the kernel's limit: a loop is refused
    std::string path = name;
    for (int depth = 0; depth < kMaxLinks; ++depth) {
        const platform::NameStatus st = platform::linkStatus(path);
        if (st.found == platform::Found::Refused)
            return std::nullopt;
        if (st.found == platform::Found::Missing || st.status.kind != platform::FileKind::SymbolicLink)
            return path;
        const std::optional<std::string> text = platform::readLink(path);
        if (!text || text->empty())
            return std::nullopt;
        path = text->starts_with('/') ? *text : directoryOf(path) + "/" + *text;
    }
    return std::nullopt;
}

// Writes the `size` bytes that `write` puts into `file`, over what it held.
// Room first, so that a full disk fails before an old byte changes; on the
// disk before the run reports success.
template <class Write> bool writeInPlace(platform::Handle& file, std::uint64_t size, const Write& write)
{
    return platform::reserve(file, size) && write() && platform::truncate(file, size) && platform::sync(file) &&
           file.close();
}

}  // namespace

struct OutputFile::State {
    std::string name;    // as given, for the messages
    std::string target;  // Rename: the file's name in the temporary file's folder
    Way way = Way::Rename;
    std::optional<platform::TempFile> temp;  // Rename
    std::uint32_t finalMode = 0;             // Rename: given when complete
    platform::Handle file;                   // InPlace, Direct
    std::vector<std::uint8_t> memory;        // InPlace, Direct
    std::uint64_t size = 0;                  // bytes of the file so far
    std::uint64_t flushedTo = 0;             // Rename: the disk's writes are started up to here
    bool settled = false;                    // Rename: on the disk with its mode, nothing written since
    bool failed = false;
};

namespace {

// The writes of a file given in pieces go to the disk as it grows, this
// much at a time, so that the sync at the commit has little left to wait
// for.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

}  // namespace

OutputFile::OutputFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

Result<OutputFile> OutputFile::create(const std::string& name)
{
    return open(name, true);
}

Result<OutputFile> OutputFileProbe::createNamedOnly(const std::string& name)
{
    return OutputFile::open(name, false);
}

OutputFile::Way OutputFileProbe::way(const OutputFile& file) noexcept
{
    return file.state_->way;
}

Result<OutputFile> OutputFile::open(const std::string& name, bool allowUnnamed)
{
    if (name.empty() || std::string_view(platform::pathSeparators()).find(name.back()) != std::string_view::npos)
        return unableToOpen(name);
    // Through a link the file it names is replaced, never the link. Only a
    // dangling link is followed by its text: an existing file's real name
    // comes from the system (which also knows the links in /proc). A name
    // the system refuses to look at (a link it will not follow for this
    // user, a folder that may not be searched) is refused, never taken as
    // missing.
    const platform::NameStatus seen = platform::status(name);
    if (seen.found == platform::Found::Refused)
        return unableToOpen(name);
    const bool exists = seen.found == platform::Found::Yes;
    auto state = std::make_unique<State>();
    state->name = name;
    if (exists && seen.status.kind == platform::FileKind::Directory)
        return unableToOpen(name);
    if (exists && seen.status.kind != platform::FileKind::Regular) {
        state->way = Way::Direct;
        state->file = platform::openDeviceForWriting(name);
        if (!state->file.valid())
            return unableToOpen(name);
        return OutputFile(std::move(state));
    }

    const std::optional<std::string> target = exists ? platform::realPath(name) : resolveDanglingLinks(name);
    if (!target)
        return unableToOpen(name);
    // From here on the folder is held open and every step goes through it:
    // a folder on the way swapped for a link meanwhile cannot send the
    // output elsewhere. It must hold what the first look found.
    std::optional<platform::Folder> folder = platform::Folder::open(directoryOf(*target));
    if (!folder)
        return unableToOpen(name);
    state->target = nameInFolder(*target);
    const platform::NameStatus held = folder->status(state->target);

    if (!exists) {
        if (held.found != platform::Found::Missing)
            return unableToOpen(name);
        std::optional<platform::TempFile> temp = platform::TempFile::create(std::move(*folder), allowUnnamed);
        if (!temp)
            return unableToOpen(name);
        state->temp.emplace(std::move(*temp));
        state->finalMode = platform::newFileMode();
        return OutputFile(std::move(state));
    }
    if (held.found != platform::Found::Yes || !platform::sameFile(held.status, seen.status))
        return unableToOpen(name);

    // Write protection holds as for a plain open: rename would only ask the
    // directory.
    state->file = folder->openExistingForWriting(state->target);
    const std::optional<platform::FileStatus> old = state->file.valid() ? platform::status(state->file) : std::nullopt;
    if (!old || old->kind != platform::FileKind::Regular || !platform::sameFile(*old, seen.status))
        return unableToOpen(name);
    // A rename keeps everything only for a file of one link whose owner and
    // group the new file can take; the mode (setuid and setgid included) then
    // comes along too. Anything else is written over in place, so that the
    // file keeps its links, owner, group and mode.
    if (old->links == 1) {
        std::optional<platform::TempFile> temp = platform::TempFile::create(std::move(*folder), allowUnnamed);
        if (temp && platform::setOwner(temp->handle(), old->owner, old->group)) {
            state->temp.emplace(std::move(*temp));
            state->finalMode = old->mode;
            state->file = platform::Handle();  // an open file cannot be replaced everywhere
            return OutputFile(std::move(state));
        }
    }
    state->way = Way::InPlace;
    return OutputFile(std::move(state));
}

std::optional<Error> OutputFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    State& s = *state_;
    if (s.failed)
        return writeFailed(s.name);
    const std::uint64_t end = offset + bytes.size();
    if (s.way == Way::Rename) {
        if (!platform::writeAll(s.temp->handle(), bytes, offset)) {
            s.failed = true;
            return writeFailed(s.name);
        }
        if (end >= s.flushedTo + kWritebackBytes) {
            platform::startWriteback(s.temp->handle(), s.flushedTo, end - s.flushedTo);
            s.flushedTo = end;
        }
    } else {
        try {
            if (end > s.memory.size())
                s.memory.resize(static_cast<std::size_t>(end));
        } catch (const std::bad_alloc&) {
            s.failed = true;
            return error<Msg::OutOfMemory>();
        }
        if (!bytes.empty())
            std::memcpy(s.memory.data() + offset, bytes.data(), bytes.size());
    }
    s.size = std::max(s.size, end);
    s.settled = false;
    return std::nullopt;
}

std::optional<Error> OutputFile::append(std::span<const std::uint8_t> bytes)
{
    return writeAt(state_->size, bytes);
}

std::optional<Error> OutputFile::settle()
{
    State& s = *state_;
    if (s.failed)
        return writeFailed(s.name);
    if (s.way != Way::Rename || s.settled)
        return std::nullopt;
    if (!platform::setMode(s.temp->handle(), s.finalMode) || !platform::sync(s.temp->handle())) {
        s.failed = true;
        return writeFailed(s.name);
    }
    s.settled = true;
    return std::nullopt;
}

std::optional<Error> OutputFile::restart()
{
    State& s = *state_;
    if (s.failed)
        return writeFailed(s.name);
    if (s.way == Way::Rename) {
        if (!platform::truncate(s.temp->handle(), 0)) {
            s.failed = true;
            return writeFailed(s.name);
        }
        s.flushedTo = 0;
    } else {
        s.memory.clear();
    }
    s.size = 0;
    s.settled = false;
    return std::nullopt;
}

std::optional<Error> OutputFile::commit()
{
    State& s = *state_;
    if (s.failed)
        return writeFailed(s.name);
    s.failed = true;  // one commit; a failed one abandons the file
    switch (s.way) {
    case Way::Rename: {
        // On the disk before it takes the name, and the name on the disk
        // after: a power cut after a successful run keeps the whole file.
        if (!s.settled && (!platform::setMode(s.temp->handle(), s.finalMode) || !platform::sync(s.temp->handle())))
            return writeFailed(s.name);
        const platform::TempFile::Commit committed = s.temp->commit(s.target);
        if (committed == platform::TempFile::Commit::TargetBusy) {
            // A file mounted at the name (a container's bind mount) cannot
            // be replaced, only written; the temporary file holds the bytes.
            platform::Handle target = s.temp->folder().openExistingForWriting(s.target);
            const platform::SignalHold hold;
            if (!target.valid() ||
                !writeInPlace(target, s.size, [&] { return platform::copyAll(s.temp->handle(), target, s.size); }))
                return writeFailed(s.name);
            break;
        }
        if (committed != platform::TempFile::Commit::Done || !s.temp->folder().sync())
            return writeFailed(s.name);
        break;
    }
    case Way::InPlace: {
        const platform::SignalHold hold;
        if (!writeInPlace(s.file, s.size, [&] { return platform::writeAll(s.file, s.memory, 0); }))
            return writeFailed(s.name);
        break;
    }
    case Way::Direct:
        if (!platform::writeAll(s.file, s.memory) || !s.file.close())
            return writeFailed(s.name);
        break;
    }
    return std::nullopt;
}

}  // namespace chipcrush
